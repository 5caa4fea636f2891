// The devices page offscreen, found by keys: loading, the list with the current device marked
// and not removable, the limit line and online count, empty and error states, removal through
// the confirmation, and the last-activity texts.

#include "app/identity/device_manager.h"
#include "app/identity/screens/device_management_page.h"
#include "app/runtime/spawn.h"
#include "app/shell/app_overlay.h"
#include "app/shell/kit/app_feedback_toast.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/navigator.h"
#include "app/shell/overlay_entry.h"
#include "app/shell/theme/app_colors.h"
#include "tests/support/fake_device_queries.h"
#include "tests/support/fake_device_state_store.h"
#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/fixtures.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString kList = QStringLiteral("device.list");
const QString kRemove = QStringLiteral("device.remove");
const QString kUser = QStringLiteral("u-1");

QCoro::Task<QString> thisDevice()
{
    co_return QStringLiteral("this-pc");
}
QCoro::Task<DeviceFingerprintData> noFacts()
{
    co_return DeviceFingerprintData {};
}
QCoro::Task<NetworkFacts> noNetwork()
{
    co_return NetworkFacts {};
}
QCoro::Task<QString> noName()
{
    co_return QString();
}

Json device(const char* id, const char* name, const char* type, bool current, bool online, qint64 lastActive)
{
    return Json { { "device_id", id }, { "device_name", name }, { "device_type", type }, { "is_current", current }, { "is_online", online },
        { "last_active", lastActive } };
}

class DeviceManagementPageTest : public VirtualTimeTest {
protected:
    DeviceManagementPageTest()
        : manager([this] {
            DeviceManager::Dependencies deps;
            deps.queries = &queries;
            deps.store = &store;
            deps.clock = &clock();
            deps.deviceId = [] { return thisDevice(); };
            deps.fingerprint = [] { return noFacts(); };
            deps.networkFacts = [] { return noNetwork(); };
            deps.hostName = [] { return QStringLiteral("host"); };
            deps.productName = [] { return QString(); };
            deps.computerName = [] { return noName(); };
            deps.recordSubscriptionVersion = [](const std::optional<QString>&) {};
            deps.random = [](quint64) { return quint64(0); };
            return deps;
        }())
    {
        LocaleController::instance().setLocale(QLocale(QLocale::English));
        window.resize(1000, 800);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
        overlay = new AppOverlay(&window);
        navigator->setHome(new QWidget);
        window.show();
        manager.bindUser(kUser);
    }
    ~DeviceManagementPageTest() override
    {
        advance(10000ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    qint64 now() const { return const_cast<DeviceManagementPageTest*>(this)->clock().wallNowMs() / 1000; }
    Json threeDevices() const
    {
        return Json { { "max_devices", 5 },
            { "devices",
                Json::array({ device("this-pc", "This PC", "linux", true, true, now() - 59),
                    device("phone", "Phone", "android", false, true, now() - 61 * 60),
                    device("old", "Old Laptop", "windows", false, false, now() - 8 * 86400) }) } };
    }
    DeviceManagementPage* openPage()
    {
        DeviceManagementPage* page = DeviceManagementPage::open(navigator->currentPage(), &manager);
        settle();
        return page;
    }
    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    template <typename T = QWidget> T* key(QWidget* root, const QString& name) const { return root->findChild<T*>(name); }
    QString text(QWidget* root, const QString& name) const
    {
        auto* label = key<QLabel>(root, name);
        return label ? label->text() : QStringLiteral("<missing ") + name + QLatin1Char('>');
    }
    static void tap(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }
    static QString toastText()
    {
        OverlayEntry* entry = currentToastEntry();
        auto* toast = entry ? qobject_cast<AppFeedbackToast*>(entry->content()) : nullptr;
        auto* label = toast ? toast->findChild<QLabel*>(QStringLiteral("app_feedback_message")) : nullptr;
        return label ? label->text() : QString();
    }

    FakeUserVisibleErrorEnvironment env;
    FakeDeviceQueries queries;
    FakeDeviceStateStore store;
    DeviceManager manager;
    QWidget window;
    Navigator* navigator;
    AppOverlay* overlay;
};

TEST_F(DeviceManagementPageTest, ShowsLoadingThenTheListWithTheCurrentDeviceMarkedAndNotRemovable)
{
    Completer<void> gate;
    queries.hold(kList, gate.future(), threeDevices());
    DeviceManagementPage* page = openPage();
    ASSERT_TRUE(page);
    EXPECT_TRUE(key(page, QStringLiteral("device_management_loading")));
    EXPECT_FALSE(key(page, QStringLiteral("device_management_content")));
    EXPECT_FALSE(key<QPushButton>(page, QStringLiteral("device_management_refresh_button"))->isEnabled());
    ASSERT_EQ(queries.calls.size(), 1);
    EXPECT_EQ(queries.calls[0].params, (Json { { "page", 1 }, { "page_size", 1000 } }));

    gate.complete();
    settle();
    EXPECT_FALSE(key(page, QStringLiteral("device_management_loading")));
    ASSERT_TRUE(key(page, QStringLiteral("device_management_content")));
    EXPECT_TRUE(key<QPushButton>(page, QStringLiteral("device_management_refresh_button"))->isEnabled());
    EXPECT_EQ(text(page, QStringLiteral("device_management_limit")), QStringLiteral("Max 5 devices allowed"));
    EXPECT_EQ(text(page, QStringLiteral("device_management_online_count")), QStringLiteral("2 / 5"));
    auto* bar = key<QProgressBar>(page, QStringLiteral("device_management_online_bar"));
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->value(), 400) << "filled to 0.4";

    QWidget* current = key(page, QStringLiteral("device_card_this-pc"));
    ASSERT_TRUE(current);
    EXPECT_EQ(text(current, QStringLiteral("device_card_current_badge")), QStringLiteral("Current Device"));
    EXPECT_TRUE(current->property("highlighted").toBool());
    EXPECT_FALSE(key(current, QStringLiteral("device_card_remove_button")));
    EXPECT_EQ(text(current, QStringLiteral("device_card_status")), QStringLiteral("Online"));
    EXPECT_EQ(text(current, QStringLiteral("device_card_last_active")), QStringLiteral("Last activity: now"));
    // Its card is a light wash of the accent over the surface, not the accent itself.
    const QRgb inside = current->grab().toImage().pixel(current->width() - 6, current->height() / 2);
    const AppColors& colors = AppColors::of(current);
    const auto distance = [](QRgb a, QRgb b) {
        return std::max({ std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)) });
    };
    EXPECT_LT(distance(inside, colors.surface), 40) << std::hex << inside;
    EXPECT_GT(distance(inside, colors.accent), 80) << std::hex << inside;

    for (const char* id : { "phone", "old" }) {
        QWidget* card = key(page, QStringLiteral("device_card_") + QLatin1String(id));
        ASSERT_TRUE(card) << id;
        EXPECT_FALSE(key(card, QStringLiteral("device_card_current_badge"))) << id;
        EXPECT_TRUE(key(card, QStringLiteral("device_card_remove_button"))) << id;
    }
    QWidget* old = key(page, QStringLiteral("device_card_old"));
    EXPECT_EQ(text(old, QStringLiteral("device_card_status")), QStringLiteral("Offline"));
    EXPECT_EQ(text(key(page, QStringLiteral("device_card_phone")), QStringLiteral("device_card_last_active")),
        QStringLiteral("Last activity: 1h"));
    EXPECT_FALSE(key(page, QStringLiteral("device_management_empty")));
}

TEST_F(DeviceManagementPageTest, EmbeddedInTheShellItHasNoHeaderBar)
{
    queries.reply(kList, threeDevices());
    auto* page = new DeviceManagementPage(true, &manager, &clock());
    navigator->push(page);
    settle();
    EXPECT_FALSE(key(page, QStringLiteral("device_management_back_button")));
    EXPECT_FALSE(key(page, QStringLiteral("device_management_refresh_button")));
    EXPECT_TRUE(key(page, QStringLiteral("device_card_phone")));
    EXPECT_EQ(queries.count(kList), 1);
}

TEST_F(DeviceManagementPageTest, TheLimitLineFollowsTheReply)
{
    struct Case {
        const char* reply;
        const char* limit;
        const char* count;
        std::optional<int> bar;
    };
    const Case cases[] = {
        { R"({"max_devices":999,"devices":[{"device_id":"a","is_online":true}]})", "Unlimited devices", "1 online", std::nullopt },
        { R"({"max_devices":0,"devices":[]})", "Unlimited devices", "0 online", std::nullopt },
        { R"({"unlimited":false,"max_devices":0,"devices":[{"device_id":"a","is_online":true}]})", "Max 0 devices allowed", "1 / 0",
            std::nullopt },
        { R"({"devices":[]})", "Max 3 devices allowed", "0 / 3", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        queries.reply(kList, parseJson(std::string(c.reply)).value());
        DeviceManagementPage* page = openPage();
        EXPECT_EQ(text(page, QStringLiteral("device_management_limit")), QLatin1String(c.limit));
        EXPECT_EQ(text(page, QStringLiteral("device_management_online_count")), QLatin1String(c.count));
        auto* bar = key<QProgressBar>(page, QStringLiteral("device_management_online_bar"));
        EXPECT_EQ(bar ? std::optional<int>(bar->value()) : std::nullopt, c.bar);
        navigator->pop();
        settle();
    }
}

TEST_F(DeviceManagementPageTest, AnEmptyListAndAFailedOneAndItsRetry)
{
    queries.reply(kList, Json { { "max_devices", 3 }, { "devices", Json::array() } });
    DeviceManagementPage* page = openPage();
    ASSERT_TRUE(key(page, QStringLiteral("device_management_empty")));
    EXPECT_EQ(text(page, QStringLiteral("device_management_empty_text")), QStringLiteral("No device records"));

    // A failed request: the manager's message with a trace line; Retry loads again.
    queries.fail(kList, std::make_exception_ptr(std::runtime_error("connection reset")));
    tap(key(page, QStringLiteral("device_management_refresh_button")));
    settle();
    ASSERT_TRUE(key(page, QStringLiteral("device_management_error")));
    const QString shown = text(page, QStringLiteral("state_panel_title"));
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Failed to get device list\nTrace ID: "))) << shown.toStdString();
    ASSERT_TRUE(page->error());

    queries.reply(kList, threeDevices());
    tap(key(page, QStringLiteral("device_management_retry_button")));
    settle();
    EXPECT_FALSE(key(page, QStringLiteral("device_management_error")));
    EXPECT_TRUE(key(page, QStringLiteral("device_card_phone")));

    // No user bound: the list says so, with its trace line.
    manager.forgetSession();
    tap(key(page, QStringLiteral("device_management_refresh_button")));
    settle();
    EXPECT_TRUE(text(page, QStringLiteral("state_panel_title"))
                    .startsWith(QStringLiteral("The current session has no user identifier\nTrace ID: ")));
    EXPECT_EQ(queries.count(kList), 3) << "nothing is asked without a user";
}

TEST_F(DeviceManagementPageTest, RemovingADeviceAsksFirstThenRemovesAndReloads)
{
    queries.reply(kList, threeDevices());
    DeviceManagementPage* page = openPage();
    auto confirmButton = [this](const char* which) { return navigator->findChild<DialogActionButton*>(QLatin1String(which)); };

    // Cancelled: nothing is sent.
    tap(key(key(page, QStringLiteral("device_card_phone")), QStringLiteral("device_card_remove_button")));
    settle();
    ASSERT_TRUE(confirmButton("confirm_dialog_cancel"));
    tap(confirmButton("confirm_dialog_cancel"));
    settle();
    EXPECT_EQ(queries.count(kRemove), 0);

    // Confirmed: "device.remove" for that device, a success toast, and the list again.
    Json after = threeDevices();
    after["devices"].erase(1);
    queries.reply(kRemove, Json::object());
    queries.reply(kList, after);
    QSignalSpy finished(page, &DeviceManagementPage::removalFinished);
    tap(key(key(page, QStringLiteral("device_card_phone")), QStringLiteral("device_card_remove_button")));
    settle();
    tap(confirmButton("confirm_dialog_confirm"));
    settle();
    ASSERT_EQ(finished.size(), 1);
    ASSERT_EQ(queries.count(kRemove), 1);
    EXPECT_EQ(queries.calls.last().op, kList);
    Json removed;
    for (const auto& call : queries.calls)
        if (call.op == kRemove)
            removed = call.params;
    EXPECT_EQ(removed, (Json { { "target_device_id", "phone" } }));
    EXPECT_FALSE(key(page, QStringLiteral("device_card_phone")));
    EXPECT_TRUE(key(page, QStringLiteral("device_card_old")));
    EXPECT_FALSE(navigator->findChild<QWidget*>(QStringLiteral("busy_dialog"))) << "the busy dialog closed";
    EXPECT_EQ(toastText(), QStringLiteral("Device Phone removed"));

    // Refused by the service: the list stays, no reload.
    const int lists = queries.count(kList);
    queries.fail(kRemove, DeviceServiceError(QStringLiteral("  not allowed  "), 4003, DeviceServiceError::Origin::verifiedReply));
    tap(key(key(page, QStringLiteral("device_card_old")), QStringLiteral("device_card_remove_button")));
    settle();
    tap(confirmButton("confirm_dialog_confirm"));
    settle();
    EXPECT_EQ(finished.size(), 2);
    EXPECT_TRUE(toastText().startsWith(QStringLiteral("not allowed\nTrace ID: "))) << toastText().toStdString();
    EXPECT_EQ(queries.count(kList), lists);
    EXPECT_TRUE(key(page, QStringLiteral("device_card_old")));

    // A reply that failed the client's check: worded from its problem, never its diagnostic.
    queries.fail(kRemove,
        DeviceServiceError(QStringLiteral("response signature verification failed"), 500, DeviceServiceError::Origin::unverified,
            EncryptedHttpProblem::replySignatureInvalid));
    tap(key(key(page, QStringLiteral("device_card_old")), QStringLiteral("device_card_remove_button")));
    settle();
    tap(confirmButton("confirm_dialog_confirm"));
    settle();
    EXPECT_EQ(finished.size(), 3);
    EXPECT_TRUE(toastText().startsWith(QStringLiteral("The reply's signature could not be verified\nTrace ID: ")))
        << toastText().toStdString();
}

TEST(DeviceManagementPageFormatTest, TheManagersOwnOutcomesReadInTheUsersLanguage)
{
    const std::pair<DeviceNote, const char*> rows[] = {
        { DeviceNote::emptyUser, "用户标识为空" },
        { DeviceNote::registrationCancelled, "会话已变化，设备注册已取消" },
        { DeviceNote::registrationDropped, "会话已变化，设备注册结果已丢弃" },
        { DeviceNote::deviceLimitDropped, "会话已变化，设备上限结果已丢弃" },
        { DeviceNote::noSessionUser, "当前会话没有用户标识" },
        { DeviceNote::registrationFailed, "网络错误" },
        { DeviceNote::heartbeatFailed, "心跳失败" },
        { DeviceNote::listDropped, "会话已变化，设备列表结果已丢弃" },
        { DeviceNote::listFailed, "获取设备列表失败" },
        { DeviceNote::removalDropped, "会话已变化，设备移除结果已丢弃" },
    };
    LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China));
    for (const auto& [note, expected] : rows)
        EXPECT_EQ(DeviceManagementPage::noteText(AppLocalizations::of(), note), QString::fromUtf8(expected));
    LocaleController::instance().setLocale(QLocale(QLocale::English));
    EXPECT_EQ(DeviceManagementPage::noteText(AppLocalizations::of(), DeviceNote::removalDropped),
        QStringLiteral("The session changed; the device removal result was discarded"));
}

TEST(DeviceManagementPageFormatTest, ARefusedRemovalIsWordedByItsKind)
{
    const auto refused = [](const char* message, EncryptedHttpProblem problem, const char* serviceMessage = "") {
        return DeviceRemoveResult::refused(QString::fromUtf8(message), problem, QString::fromUtf8(serviceMessage));
    };
    struct Row {
        DeviceRemoveResult result;
        const char* en;
        const char* zh;
    };
    const Row rows[] = {
        { DeviceRemoveResult::failure(DeviceNote::noSessionUser), "The current session has no user identifier", "当前会话没有用户标识" },
        { refused("response signature verification failed", EncryptedHttpProblem::replySignatureInvalid),
            "The reply's signature could not be verified", "响应签名验证失败" },
        { refused("too many requests: slow down", EncryptedHttpProblem::tooFrequent, "slow down"), "Too many requests: slow down",
            "请求过于频繁: slow down" },
        // The service's own words are shown as they stand.
        { refused("设备不属于你", EncryptedHttpProblem::serviceStated), "设备不属于你", "设备不属于你" },
        // The transport's own description of a status answer stays in the log.
        { DeviceRemoveResult::refused(QStringLiteral("HTTP 503"), EncryptedHttpProblem::serviceStated, QString(), true), "", "" },
        { DeviceRemoveResult {}, "", "" },
    };
    for (const char* language : { "en", "zh" }) {
        const bool zh = QLatin1String(language) == QLatin1String("zh");
        LocaleController::instance().setLocale(zh ? QLocale(QLocale::Chinese, QLocale::China) : QLocale(QLocale::English));
        for (const Row& row : rows)
            EXPECT_EQ(DeviceManagementPage::refusalText(AppLocalizations::of(), row.result), QString::fromUtf8(zh ? row.zh : row.en))
                << row.en;
    }
    LocaleController::instance().setLocale(QLocale(QLocale::English));
}

TEST(DeviceManagementPageFormatTest, LastActivityTexts)
{
    const QDateTime now = QDateTime(QDate(2026, 3, 20), QTime(12, 0), Qt::LocalTime);
    const qint64 at = now.toSecsSinceEpoch();
    const QDateTime eightDaysAgo = now.addDays(-8);
    struct Case {
        qint64 secondsAgo;
        QString expected;
    };
    const Case cases[] = {
        { 59, QStringLiteral("now") },
        { -300, QStringLiteral("now") },
        { 61, QStringLiteral("1m") },
        { 59 * 60, QStringLiteral("59m") },
        { 61 * 60, QStringLiteral("1h") },
        { 23 * 3600, QStringLiteral("23h") },
        { 6 * 86400, QStringLiteral("6d") },
        { 8 * 86400, QStringLiteral("%1/%2").arg(eightDaysAgo.date().month()).arg(eightDaysAgo.date().day()) },
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceManagementPage::formatLastActive(at - c.secondsAgo, now), c.expected) << c.secondsAgo;
    EXPECT_EQ(DeviceManagementPage::formatLastActive(QDateTime(QDate(2026, 3, 7), QTime(9, 0), Qt::LocalTime).toSecsSinceEpoch(), now),
        QStringLiteral("3/7"));
}

} // namespace
