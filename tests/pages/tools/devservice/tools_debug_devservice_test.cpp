// The tools page's hidden gesture and code dialog against the service double: the code goes out
// as "airport.2fa_verify" through the application's encrypted query client, a wrong code stays in
// the dialog, the right one starts the encrypted debug-log session with the service's token.

#include "app/log/error_journal.h"
#include "app/log/secure_logger.h"
#include "app/pages/tools/tools_page.h"
#include "app/presenters/tools/debug_two_factor_check.h"
#include "app/shell/app_overlay.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/navigator.h"
#include "app/telemetry/debug_log_enabler.h"
#include "app/transport/developer_configuration.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_api_client.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fake_secret_bytes_store.h"
#include "tests/support/fixtures.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class ToolsDebugDevserviceTest : public DevServiceSuite<TempAppDataTest, 26> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        service->control(QStringLiteral("DELETE"), QStringLiteral("/control/debug-access"));
        client = std::make_unique<DevServiceApiClient>(*service, QStringLiteral("dev-tools-1"));
        ASSERT_TRUE(client->signedIn());
        ASSERT_TRUE(client->bootstrap());
        LocaleController::instance().setLocale(QLocale(QLocale::English));
    }
    void TearDown() override { logger.clear(); }

    // Real time: the network, the service's token clock and the session's expiry agree.
    void waitFor(const std::function<bool()>& done)
    {
        QDeadlineTimer deadline(20000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    template <typename T = QWidget> T* find(const char* key) const { return window.findChild<T*>(QString::fromLatin1(key)); }
    void submit(const char* code)
    {
        auto* field = find<QLineEdit>("debug_access_code");
        ASSERT_TRUE(field);
        field->setText(QString::fromLatin1(code));
        find<QPushButton>("debug_access_verify")->click();
    }

    std::unique_ptr<DevServiceApiClient> client;
    SecureLogger logger;
    FakeSecretBytesStore store;
    ErrorJournal journal { &store };
    QWidget window;
};

TEST_F(ToolsDebugDevserviceTest, TheServicesCodeCheckUnlocksTheSessionAndAWrongCodeStaysInTheDialog)
{
    service->control(
        QStringLiteral("POST"), QStringLiteral("/control/debug-access"), Json { { "code", "135790" }, { "expires_in", 1800 } });
    DebugLogEnabler::Dependencies enablerDeps;
    enablerDeps.logger = &logger;
    DebugLogEnabler enabler(enablerDeps);
    ToolsPage::Dependencies deps;
    deps.log.logger = &logger;
    deps.log.journal = &journal;
    deps.log.enabler = &enabler;
    deps.log.chineseLocale = [] { return false; };
    deps.scope.airportId = [] { return QStringLiteral("AIRPORT_DEV"); };
    deps.scope.generation = [] { return 1; };
    deps.scope.deviceId = [] { return std::optional<QString>(QStringLiteral("dev-tools-1")); };
    deps.verify = [this](QString code) { return verifyDebugTwoFactor(client->query(), std::move(code)); };
    deps.crashTriggersAvailable = [] { return false; };
    window.resize(1000, 800);
    auto* navigator = new Navigator(&window);
    navigator->resize(window.size());
    new AppOverlay(&window);
    auto* page = new ToolsPage(deps);
    navigator->setHome(page);
    window.show();
    for (int i = 0; i < 5; ++i)
        page->onTitleTap();
    for (int i = 0; i < 3; ++i)
        page->onSubtitleTap();
    QCoreApplication::processEvents();
    ASSERT_TRUE(find("debug_access_dialog"));

    submit("111111");
    waitFor([this] { return !find<QLabel>("debug_access_error")->text().isEmpty(); });
    EXPECT_EQ(find<QLabel>("debug_access_error")->text(), QStringLiteral("The code is invalid or expired."));
    EXPECT_FALSE(logger.isActive());

    submit("135790");
    waitFor([this] { return logger.isActive(); });
    ASSERT_TRUE(logger.isActive());
    ASSERT_TRUE(logger.debugToken());
    EXPECT_TRUE(DebugTokenGrant::matchesTokenPattern(*logger.debugToken()));
    ASSERT_TRUE(logger.expiresAt());
    const qint64 left = QDateTime::currentDateTimeUtc().secsTo(*logger.expiresAt());
    EXPECT_GT(left, 1700) << "the service's 1800 s lifetime";
    EXPECT_LE(left, 1800);
    EXPECT_TRUE(page->debugActive());

    const Json checks = service->control(QStringLiteral("GET"), QStringLiteral("/control/debug-access"))["checks"];
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0]["code"], "111111");
    EXPECT_EQ(checks[0]["valid"], false);
    EXPECT_EQ(checks[1]["code"], "135790");
    EXPECT_EQ(checks[1]["valid"], true);
    EXPECT_EQ(checks[1]["device_id"], "dev-tools-1");
}

} // namespace
