// The core host channel: on this platform nobody serves it, and every outcome is a map.

#include "tests/support/app_log_capture.h"
#include "tests/support/fixtures.h"

#include "app/core/core_host.h"

#include <gtest/gtest.h>

namespace {

// Runs a CoreHost over an in-process messenger, first with nobody answering its channel and then
// with a handler installed by serve(). That handler notes the method and arguments of a request
// before it answers, so a test can check both what was sent and the map that call() brought back.
// Failures are maps too, holding a single "code" entry, and code() builds the expected one.
QVariantMap code(const char* value)
{
    return { { QStringLiteral("code"), QString::fromLatin1(value) } };
}

class CoreHostTest : public ::testing::Test {
protected:
    // Without arguments the request still carries an empty "args" map, while without a payload the
    // "payload" key is left out altogether.
    QVariantMap call(const std::optional<QVariantMap>& args = std::nullopt, const std::optional<QString>& payload = std::nullopt)
    {
        Future<QVariantMap> f = host.call(QStringLiteral("bundle.sync"), args, payload);
        EXPECT_TRUE(waitUntilReady(f));
        return f.result();
    }
    void serve(std::function<MethodReply(const QVariant&)> answer)
    {
        MethodChannel(QString::fromLatin1(CoreHost::kChannelName), messenger)
            .setMethodCallHandler(&context, [this, answer](const QString& method, const QVariant& args) {
                methods << method;
                received << args;
                return answer(args);
            });
    }

    AppLogCapture log;
    // Declared before host, which is built from it and so must be destroyed first.
    BinaryMessenger messenger;
    QObject context;
    CoreHost host { messenger };
    QStringList methods;
    QVariantList received;
};

TEST_F(CoreHostTest, WithoutAHostEveryCallIsUnavailableAndNothingIsLogged)
{
    EXPECT_EQ(call(), code("HOST_UNAVAILABLE"));
    EXPECT_FALSE(log.contains(QStringLiteral("[CoreHost]")));
    EXPECT_TRUE(host.resolveMode().isReady());
    EXPECT_FALSE(host.syncBundleState());
    EXPECT_TRUE(host.setPaymentFlowActive(QStringLiteral("payment_order"), true).isReady());
    EXPECT_TRUE(host.foreground());
}

TEST_F(CoreHostTest, RepliesAndFailuresOfAHost)
{
    // A list is a successful reply but not a map, so it becomes INTERNAL. A success without a
    // value, further down, ends the same way.
    serve([](const QVariant&) { return MethodReply::success(QVariantList { 1, 2 }); });
    EXPECT_EQ(call(), code("INTERNAL"));
    ASSERT_EQ(methods, QStringList { QStringLiteral("coreHostCall") });
    const QVariantMap request = received.first().toMap();
    EXPECT_EQ(request.value(QStringLiteral("method")).toString(), QStringLiteral("bundle.sync"));
    EXPECT_EQ(request.value(QStringLiteral("args")).toMap(), QVariantMap());
    EXPECT_FALSE(request.contains(QStringLiteral("payload")));

    serve([](const QVariant&) { return MethodReply::success(QVariantMap { { QStringLiteral("ok"), true } }); });
    EXPECT_EQ(call(QVariantMap { { QStringLiteral("a"), 1 } }, QStringLiteral("p")), (QVariantMap { { QStringLiteral("ok"), true } }));
    EXPECT_EQ(received.last().toMap().value(QStringLiteral("payload")).toString(), QStringLiteral("p"));

    // A host that fails gives the same code as no host; the difference is the log line.
    serve([](const QVariant&) { return MethodReply::error(QStringLiteral("E"), QStringLiteral("host broke")); });
    EXPECT_EQ(call(), code("HOST_UNAVAILABLE"));
    EXPECT_EQ(log.count(QStringLiteral("[CoreHost] bundle.sync failed: ")), 1);

    serve([](const QVariant&) { return MethodReply::success(); });
    EXPECT_EQ(call(), code("INTERNAL"));
}

} // namespace
