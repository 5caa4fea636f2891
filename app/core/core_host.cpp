#include "app/core/core_host.h"

#include "app/log/secure_logger.h"

namespace {

QVariantMap codeOnly(const char* code)
{
    return QVariantMap { { QStringLiteral("code"), QString::fromLatin1(code) } };
}

} // namespace

CoreHost::CoreHost(BinaryMessenger& messenger)
    : m_channel(QString::fromLatin1(kChannelName), messenger)
{
}

CoreHost& CoreHost::instance()
{
    static CoreHost* host = new CoreHost; // lives until exit, like every service
    return *host;
}

Future<QVariantMap> CoreHost::call(const QString& method, const std::optional<QVariantMap>& args, const std::optional<QString>& payload)
{
    QVariantMap request;
    request.insert(QStringLiteral("method"), method);
    request.insert(QStringLiteral("args"), args.value_or(QVariantMap()));
    if (payload)
        request.insert(QStringLiteral("payload"), *payload);
    Future<QVariant> reply = m_channel.invokeMethod(QStringLiteral("coreHostCall"), request);
    Completer<QVariantMap> out;
    reply.onReady([reply, out, method]() mutable {
        try {
            const QVariant value = reply.result();
            if (value.typeId() == QMetaType::QVariantMap) {
                out.complete(value.toMap());
            } else if (value.typeId() == QMetaType::QVariantHash) {
                QVariantMap map;
                const QVariantHash hash = value.toHash();
                for (auto it = hash.cbegin(); it != hash.cend(); ++it)
                    map.insert(it.key(), it.value());
                out.complete(map);
            } else {
                out.complete(codeOnly("INTERNAL"));
            }
        } catch (const MissingPluginError&) {
            out.complete(codeOnly("HOST_UNAVAILABLE")); // no host on this platform: nothing to log
        } catch (...) {
            appLog(QStringLiteral("[CoreHost] ") + method + QStringLiteral(" failed: ") + describeException(std::current_exception()));
            out.complete(codeOnly("HOST_UNAVAILABLE"));
        }
    });
    return out.future();
}

Future<void> CoreHost::resolveMode()
{
    return Future<void>::ready();
}

bool CoreHost::syncBundleState()
{
    return false;
}

Future<void> CoreHost::setPaymentFlowActive(const QString&, bool)
{
    return Future<void>::ready();
}
