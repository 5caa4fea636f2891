// The network facts of the tools page from the platform: NetworkManager's active connections
// and systemd-resolved's presence over a private bus, served from a thread of the test's own
// as the real services answer; and the system resolver for localhost.

#include "app/platform/host_lookup.h"
#include "app/platform/linux/network_manager_connectivity.h"
#include "app/platform/linux/resolved_dns_cache_control.h"
#include "app/runtime/app_error.h"
#include "tests/support/fixtures.h"
#include "tests/support/private_desktop_session.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>

namespace {

// Answers org.freedesktop.DBus.Properties.Get for the manager's ActiveConnections and each
// active connection's Type, like NetworkManager.
class FakeNetworkManager final : public QDBusVirtualObject {
public:
    QMap<QString, QString> typeOfPath;

    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() != QLatin1String("Get") || message.arguments().size() != 2)
            return false;
        const QString property = message.arguments().at(1).toString();
        QVariant value;
        if (message.path() == QLatin1String("/org/freedesktop/NetworkManager") && property == QLatin1String("ActiveConnections")) {
            QList<QDBusObjectPath> paths;
            for (const QString& path : typeOfPath.keys())
                paths << QDBusObjectPath(path);
            value = QVariant::fromValue(paths);
        } else if (typeOfPath.contains(message.path()) && property == QLatin1String("Type")) {
            value = typeOfPath.value(message.path());
        } else {
            connection.send(message.createErrorReply(QDBusError::UnknownProperty, property));
            return true;
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
        return true;
    }
};

class NetworkPlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(session.isReady());
        address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        server.start();
    }
    void TearDown() override
    {
        if (manager)
            QMetaObject::invokeMethod(
                manager,
                [this] {
                    QDBusConnection::disconnectFromBus(QStringLiteral("tools-nm-server"));
                    delete manager;
                },
                Qt::BlockingQueuedConnection);
        server.quit();
        server.wait();
        QDBusConnection::disconnectFromBus(QStringLiteral("tools-client"));
    }
    // The service, on its own thread so that the client's blocking calls get their answers.
    void serve(const QString& serviceName, QMap<QString, QString> types)
    {
        manager = new FakeNetworkManager;
        manager->typeOfPath = std::move(types);
        manager->moveToThread(&server);
        QMetaObject::invokeMethod(
            manager,
            [this, serviceName] {
                QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("tools-nm-server"));
                bus.registerVirtualObject(QStringLiteral("/org/freedesktop"), manager, QDBusConnection::SubPath);
                bus.registerService(serviceName);
            },
            Qt::BlockingQueuedConnection);
    }
    QDBusConnection client() { return QDBusConnection::connectToBus(address, QStringLiteral("tools-client")); }

    PrivateDesktopSession session;
    QString address;
    QThread server;
    FakeNetworkManager* manager = nullptr;
};

TEST_F(NetworkPlatformTest, EveryActiveConnectionGivesItsKindAndLoopbackNone)
{
    serve(QStringLiteral("org.freedesktop.NetworkManager"),
        { { QStringLiteral("/org/freedesktop/NetworkManager/ActiveConnection/1"), QStringLiteral("802-11-wireless") },
            { QStringLiteral("/org/freedesktop/NetworkManager/ActiveConnection/2"), QStringLiteral("wireguard") },
            { QStringLiteral("/org/freedesktop/NetworkManager/ActiveConnection/3"), QStringLiteral("loopback") } });
    NetworkManagerConnectivity connectivity(client());
    EXPECT_EQ(connectivity.activeConnectionKinds(), (QStringList { QStringLiteral("wifi"), QStringLiteral("vpn") }));
}

TEST_F(NetworkPlatformTest, OnlyLoopbackActiveIsNoConnection)
{
    serve(QStringLiteral("org.freedesktop.NetworkManager"),
        { { QStringLiteral("/org/freedesktop/NetworkManager/ActiveConnection/1"), QStringLiteral("loopback") } });
    NetworkManagerConnectivity connectivity(client());
    EXPECT_EQ(connectivity.activeConnectionKinds(), QStringList { QStringLiteral("none") });
}

TEST_F(NetworkPlatformTest, WithoutNetworkManagerOrResolvedTheMachineCannotTell)
{
    NetworkManagerConnectivity connectivity(client());
    try {
        connectivity.activeConnectionKinds();
        ADD_FAILURE() << "no NetworkManager, yet kinds came back";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("connectivity_unavailable"));
    }
    ResolvedDnsCacheControl resolved(client());
    EXPECT_FALSE(resolved.flushCommand());
}

TEST_F(NetworkPlatformTest, WhileResolvedIsOnTheBusTheFlushIsResolvectl)
{
    serve(QStringLiteral("org.freedesktop.resolve1"), {});
    ResolvedDnsCacheControl resolved(client());
    const std::optional<DnsFlushCommand> command = resolved.flushCommand();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, QStringLiteral("resolvectl"));
    EXPECT_EQ(command->arguments, QStringList { QStringLiteral("flush-caches") });
}

TEST(NetworkManagerTypesTest, ConnectionTypesMapToKinds)
{
    const std::pair<const char*, const char*> cases[] = { { "802-11-wireless", "wifi" }, { "802-3-ethernet", "ethernet" },
        { "gsm", "mobile" }, { "cdma", "mobile" }, { "bluetooth", "bluetooth" }, { "vpn", "vpn" }, { "wireguard", "vpn" },
        { "bridge", "other" }, { "tun", "other" }, { "loopback", "" } };
    for (const auto& [type, kind] : cases)
        EXPECT_EQ(NetworkManagerConnectivity::kindOfConnectionType(QString::fromLatin1(type)), QString::fromLatin1(kind)) << type;
}

TEST(SystemHostLookupTest, LocalhostResolvesToLoopback)
{
    const Future<QStringList> found = HostLookup::system().lookup(QStringLiteral("localhost"));
    ASSERT_TRUE(waitUntilReady(found));
    ASSERT_FALSE(found.hasError());
    EXPECT_TRUE(found.result().contains(QStringLiteral("127.0.0.1")) || found.result().contains(QStringLiteral("::1")))
        << found.result().join(QLatin1Char(' ')).toStdString();
}

} // namespace
