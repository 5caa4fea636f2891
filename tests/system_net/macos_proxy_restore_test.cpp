#include "app/system_net/posix/macos_proxy_restore.h"
#include "app/system_net/system_net_errors.h"
#include "tests/support/drive.h"
#include "tests/support/fake_process_launcher.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <QHash>

namespace {

// networksetup as macOS answers it, over a table of per-service proxy states.
class MacosProxyRestoreTest : public VirtualTimeTest {
protected:
    MacosProxyRestoreTest()
    {
        launcher.handle(QStringLiteral("networksetup"), [this](const ProcessCommand& entry) {
            const QStringList& a = entry.arguments;
            EXPECT_EQ(entry.environment.value(QStringLiteral("LC_ALL")), QStringLiteral("C"));
            FakeProcessReply reply;
            const QString key = a.value(0) + QLatin1Char(' ') + a.value(1);
            if (a.value(0).startsWith(QLatin1String("-get")))
                reply.standardOutput = outputs.value(key).toUtf8();
            else
                writes << a;
            return reply;
        });
    }
    QString failure(Json snapshot)
    {
        Future<void> run = toFuture(restore.restore(std::move(snapshot), OwnedPorts { 21081, 21080 }));
        EXPECT_TRUE(driveUntilReady(clock(), run));
        return run.hasError() ? systemNetErrorText(run.error()) : QString();
    }

    FakeProcessLauncher launcher;
    SystemCommandRunner commands { launcher };
    MacosProxyRestore restore { commands };
    QHash<QString, QString> outputs;
    QList<QStringList> writes;
};

const QString kOwnedWeb = QStringLiteral("Enabled: Yes\nServer: 127.0.0.1\nPort: 21081\nAuthenticated Proxy Enabled: 0\n");

} // namespace

TEST_F(MacosProxyRestoreTest, OnlyServicesStillPointingAtTheClientAreRestored)
{
    outputs.insert(QStringLiteral("-getwebproxy Wi-Fi"), kOwnedWeb);
    outputs.insert(QStringLiteral("-getwebproxy Ethernet"), QStringLiteral("Enabled: Yes\nServer: corp\nPort: 3128\n"));
    outputs.insert(QStringLiteral("-getsocksfirewallproxy Wi-Fi"), QStringLiteral("Enabled: Yes\nServer: 127.0.0.1\nPort: 21080\n"));
    outputs.insert(QStringLiteral("-getproxybypassdomains Wi-Fi"), QStringLiteral("*.local\n169.254/16\n"));
    const Json snapshot = *parseJson(QByteArray(R"({"platform":"macos","socksPort":"21080","httpPort":21081,
        "webServices":[{"service":"Wi-Fi","enabled":true,"server":"proxy.home","port":"8080"},{"service":"Ethernet","enabled":false,"server":"","port":0},{"service":" ","enabled":true}],
        "services":[{"service":"Wi-Fi","enabled":true,"server":"127.0.0.1","port":21080}],
        "bypassDomains":[{"service":"Wi-Fi","domains":[" ",""]}],
        "ownedBypassDomains":["169.254/16","*.local"]})"));
    EXPECT_EQ(failure(snapshot), QString());
    EXPECT_EQ(writes,
        (QList<QStringList> {
            // A saved entry that was the client's own proxy goes back switched off.
            { QStringLiteral("-setsocksfirewallproxystate"), QStringLiteral("Wi-Fi"), QStringLiteral("off") },
            { QStringLiteral("-setwebproxy"), QStringLiteral("Wi-Fi"), QStringLiteral("proxy.home"), QStringLiteral("8080") },
            { QStringLiteral("-setwebproxystate"), QStringLiteral("Wi-Fi"), QStringLiteral("on") },
            // An empty saved list is written as one empty argument.
            { QStringLiteral("-setproxybypassdomains"), QStringLiteral("Wi-Fi"), QString() },
        }));
}

TEST_F(MacosProxyRestoreTest, SwitchesAndFailures)
{
    outputs.insert(QStringLiteral("-getwebproxy Wi-Fi"), kOwnedWeb);
    outputs.insert(QStringLiteral("-getautoproxyurl Wi-Fi"), QStringLiteral("URL: http://wpad/p.pac\nEnabled: No\n"));
    outputs.insert(QStringLiteral("-getproxyautodiscovery Wi-Fi"), QStringLiteral("Auto Proxy Discovery: Off\n"));
    const Json snapshot = *parseJson(QByteArray(R"({"platform":"macos","socksPort":21080,"httpPort":21081,
        "webServices":[{"service":"Wi-Fi","enabled":false,"server":"","port":0}],
        "automaticProxyServices":[{"service":"Wi-Fi","pacEnabled":true,"pacUrl":"http://wpad/p.pac","discoveryEnabled":true}],
        "automaticProxyOwnedServices":["Wi-Fi"]})"));
    // The switches do not come on: not confirmed.
    EXPECT_EQ(failure(snapshot), QStringLiteral("macOS automatic proxy restore not confirmed"));
    EXPECT_EQ(writes.value(0), (QStringList { QStringLiteral("-setautoproxystate"), QStringLiteral("Wi-Fi"), QStringLiteral("on") }));
    EXPECT_EQ(writes.value(1), (QStringList { QStringLiteral("-setproxyautodiscovery"), QStringLiteral("Wi-Fi"), QStringLiteral("on") }));

    outputs.insert(QStringLiteral("-getproxyautodiscovery Wi-Fi"), QStringLiteral("garbage"));
    EXPECT_EQ(failure(snapshot), QStringLiteral("Cannot read macOS automatic proxy switches"));
    EXPECT_EQ(failure(*parseJson(QByteArray(R"({"platform":"macos","bypassDomains":[]})"))),
        QStringLiteral("Missing macOS proxy services in snapshot"));

    EXPECT_EQ(MacosProxyRestore::bypassOwnershipDifference(
                  { QStringLiteral("a"), QStringLiteral("x") }, { QStringLiteral("b"), QStringLiteral("a") }),
        QStringLiteral("ownership-check/bypass missing=b unexpected=x"));
    EXPECT_EQ(MacosProxyRestore::parseBypassDomains(QStringLiteral("There aren't any bypass domains set on Wi-Fi.\n")), QStringList());
}
