// Desktop notifications over a private session bus, with a notification server of the test's
// own answering Notify as the freedesktop service does.

#include "app/platform/linux/freedesktop_notifications.h"
#include "app/runtime/app_error.h"
#include "tests/support/fixtures.h"
#include "tests/support/private_desktop_session.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

namespace {

class NotificationServer final : public QDBusVirtualObject {
public:
    QList<QVariantList> calls;

    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.Notifications") || message.member() != QLatin1String("Notify"))
            return false;
        calls << message.arguments();
        connection.send(message.createReply(QVariantList { QVariant::fromValue(uint(calls.size())) }));
        return true;
    }
};

class FreedesktopNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(session.isReady());
        address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("notify-server"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notify-client"));
    }

    PrivateDesktopSession session;
    QString address;
};

TEST_F(FreedesktopNotificationsTest, TheServiceReceivesTheTitleAndBody)
{
    QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("notify-server"));
    NotificationServer notifications;
    ASSERT_TRUE(server.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications));
    ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.Notifications")));

    FreedesktopNotifications client(QDBusConnection::connectToBus(address, QStringLiteral("notify-client")), QStringLiteral("Velmora"));
    Future<void> shown
        = client.show({ QStringLiteral("id-1"), QStringLiteral("Connection lost"), QStringLiteral("The VPN dropped."), false });
    ASSERT_TRUE(waitUntilReady(shown));
    EXPECT_FALSE(shown.hasError());
    ASSERT_EQ(notifications.calls.size(), 1);
    const QVariantList& args = notifications.calls[0];
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString(), QStringLiteral("Velmora"));
    EXPECT_EQ(args[1].toUInt(), 0u);
    EXPECT_EQ(args[3].toString(), QStringLiteral("Connection lost"));
    EXPECT_EQ(args[4].toString(), QStringLiteral("The VPN dropped."));
    EXPECT_EQ(args[7].toInt(), -1);
    server.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
}

TEST_F(FreedesktopNotificationsTest, WithoutAServiceTheNotificationFails)
{
    FreedesktopNotifications client(QDBusConnection::connectToBus(address, QStringLiteral("notify-client")), QStringLiteral("Velmora"));
    Future<void> shown = client.show({ QStringLiteral("id-2"), QStringLiteral("t"), QStringLiteral("b"), false });
    ASSERT_TRUE(waitUntilReady(shown, 30000));
    ASSERT_TRUE(shown.hasError());
    try {
        std::rethrow_exception(shown.error());
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("notification_unavailable"));
    }
}

} // namespace
