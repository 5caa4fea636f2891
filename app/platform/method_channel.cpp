#include "app/platform/method_channel.h"

#include <QDataStream>
#include <QIODevice>
#include <QMetaObject>

namespace {

constexpr quint8 kSuccessEnvelope = 0;
constexpr quint8 kErrorEnvelope = 1;

QDataStream& configured(QDataStream& stream)
{
    stream.setVersion(QDataStream::Qt_6_4);
    return stream;
}

} // namespace

QByteArray StandardMethodCodec::encodeMethodCall(const QString& method, const QVariant& arguments)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    configured(out) << method << arguments;
    return bytes;
}

std::optional<std::pair<QString, QVariant>> StandardMethodCodec::decodeMethodCall(const QByteArray& message)
{
    QDataStream in(message);
    configured(in);
    QString method;
    QVariant arguments;
    in >> method >> arguments;
    if (in.status() != QDataStream::Ok || method.isEmpty())
        return std::nullopt;
    return std::make_pair(method, arguments);
}

QByteArray StandardMethodCodec::encodeReply(const MethodReply& reply)
{
    if (reply.kind == MethodReply::Kind::NotImplemented)
        return {};
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    configured(out);
    if (reply.kind == MethodReply::Kind::Success)
        out << kSuccessEnvelope << reply.value;
    else
        out << kErrorEnvelope << reply.code << reply.message << reply.details;
    return bytes;
}

MethodReply StandardMethodCodec::decodeReply(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return MethodReply::notImplemented();
    QDataStream in(bytes);
    configured(in);
    quint8 envelope = 0xff;
    in >> envelope;
    MethodReply reply;
    if (envelope == kSuccessEnvelope) {
        reply.kind = MethodReply::Kind::Success;
        in >> reply.value;
    } else if (envelope == kErrorEnvelope) {
        reply.kind = MethodReply::Kind::Error;
        in >> reply.code >> reply.message >> reply.details;
    }
    if (in.status() != QDataStream::Ok || envelope > kErrorEnvelope)
        return MethodReply::error(QStringLiteral("corrupted_reply"), QStringLiteral("The reply could not be decoded."));
    return reply;
}

BinaryMessenger& BinaryMessenger::instance()
{
    static BinaryMessenger messenger;
    return messenger;
}

void BinaryMessenger::setHandler(const QString& channel, QObject* context, Handler handler)
{
    if (!handler) {
        m_handlers.remove(channel);
        return;
    }
    m_handlers.insert(channel, Binding { QPointer<QObject>(context), std::move(handler) });
}

bool BinaryMessenger::hasHandler(const QString& channel) const
{
    auto it = m_handlers.constFind(channel);
    return it != m_handlers.constEnd() && it->context;
}

void BinaryMessenger::send(const QString& channel, const QByteArray& message, Reply onReply)
{
    QMetaObject::invokeMethod(
        this,
        [this, channel, message, onReply = std::move(onReply)] {
            auto deliverReply = [this, onReply](const QByteArray& reply) {
                if (!onReply)
                    return;
                QMetaObject::invokeMethod(
                    this, [onReply, reply] { onReply(reply); }, Qt::QueuedConnection);
            };
            auto it = m_handlers.constFind(channel);
            if (it == m_handlers.constEnd() || !it->context) {
                deliverReply(QByteArray());
                return;
            }
            Handler handler = it->handler; // the handler may rebind the channel while it runs
            handler(message, deliverReply);
        },
        Qt::QueuedConnection);
}

MethodChannel::MethodChannel(QString name, BinaryMessenger& messenger)
    : m_name(std::move(name))
    , m_messenger(&messenger)
{
}

Future<QVariant> MethodChannel::invokeMethod(const QString& method, const QVariant& arguments) const
{
    Completer<QVariant> completer;
    const QString what = method + QStringLiteral(" on channel ") + m_name;
    m_messenger->send(m_name, StandardMethodCodec::encodeMethodCall(method, arguments), [completer, what](const QByteArray& bytes) mutable {
        const MethodReply reply = StandardMethodCodec::decodeReply(bytes);
        switch (reply.kind) {
        case MethodReply::Kind::Success:
            completer.complete(reply.value);
            break;
        case MethodReply::Kind::Error:
            completer.failWith(PlatformChannelError(reply.code, reply.message, reply.details));
            break;
        case MethodReply::Kind::NotImplemented:
            completer.failWith(MissingPluginError(what));
            break;
        }
    });
    return completer.future();
}

void MethodChannel::invokeMethodOneWay(const QString& method, const QVariant& arguments) const
{
    m_messenger->send(m_name, StandardMethodCodec::encodeMethodCall(method, arguments));
}

void MethodChannel::setMethodCallHandler(QObject* context, CallHandler handler) const
{
    if (!handler) {
        m_messenger->setHandler(m_name, context, {});
        return;
    }
    m_messenger->setHandler(
        m_name, context, [handler = std::move(handler)](const QByteArray& message, const BinaryMessenger::Reply& reply) {
            const auto call = StandardMethodCodec::decodeMethodCall(message);
            reply(StandardMethodCodec::encodeReply(call ? handler(call->first, call->second) : MethodReply::notImplemented()));
        });
}
