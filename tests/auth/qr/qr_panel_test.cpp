#include "app/auth/qr/desktop_qr_login_errors.h"
#include "app/auth/qr/screens/desktop_qr_panel.h"
#include "app/auth/qr/screens/qr_code_view.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/locale_controller.h"

#include "tests/auth/qr/qr_test_rig.h"
#include "tests/support/fixtures.h"

#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

class QrPanelTest : public VirtualTimeTest {
protected:
    QrPanelTest()
    {
        clock().setWallTime(QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
        rig.pendingByDefault = true;
        rig.queue("qr.init", QrRig::initReply());
    }

    DesktopQrPanel::Neighbours neighbours()
    {
        DesktopQrPanel::Neighbours n;
        n.service = std::make_shared<DesktopQrLoginService>(rig.deps());
        n.airportId = [this] { return rig.airport; };
        n.configGeneration = [this] { return rig.configGeneration; };
        n.sessionGeneration = [this] { return rig.sessionGeneration; };
        n.invalidateSession = [this] { return ++rig.sessionGeneration; };
        n.ensureKey = [] { return done(); };
        n.applyIdentity = [this](qint64 generation, QString token, QString account) {
            applied << QStringLiteral("%1 %2 %3").arg(generation).arg(token.left(4), account);
            return done();
        };
        n.clearNodeCache = [] { return done(); };
        n.putUserInfo = [this](const Json& user, qint64) {
            users << user;
            return true;
        };
        n.bindUser = [this](QString account, std::function<bool()> stillValid) { return bind(account, stillValid); };
        n.releaseUser = [this](QString account) { released << account; };
        n.revokeLogin = [this](qint64 generation) { revoked << generation; };
        n.refreshAirport = [this] { ++refreshes; };
        return n;
    }
    static QCoro::Task<void> done() { co_return; }
    QCoro::Task<bool> bind(QString account, std::function<bool()> stillValid)
    {
        bound << account;
        if (holdBind)
            co_await bindGate.future();
        co_return stillValid();
    }

    DesktopQrPanel* open()
    {
        panel = std::make_unique<DesktopQrPanel>([this] { ++backs; }, [this] { ++loggedIn; }, neighbours());
        panel->show();
        step(Duration(0));
        return panel.get();
    }
    void step(Duration by)
    {
        QCoreApplication::processEvents();
        for (Duration spent { 0 }; spent < by; spent += Duration(100)) {
            advance(Duration(100));
            QCoreApplication::processEvents();
        }
        advance(Duration(0));
        QCoreApplication::processEvents();
    }
    QString label(const char* key) { return panel->findChild<ThemedLabel*>(QLatin1String(key))->text(); }
    int polls() const
    {
        int n = 0;
        for (const auto& s : rig.sent)
            n += s.body["a"] == "qr.status";
        return n;
    }
    static Json confirmed()
    {
        return QrRig::statusReply(Json { { "status", "confirmed" }, { "session_token", std::string(64, 'b') },
            { "airport_id", "AIRPORT_T" }, { "user_info", Json { { "id", "u_42" }, { "email", "demo@velmora.test" } } } });
    }

    QrRig rig;
    std::unique_ptr<DesktopQrPanel> panel;
    QStringList applied, bound, released;
    QList<Json> users;
    QList<qint64> revoked;
    int backs = 0, loggedIn = 0, refreshes = 0;
    bool holdBind = false;
    Completer<void> bindGate;
};

TEST(QrProblemText, EachProblemHasItsChineseWording)
{
    using Cause = DesktopQrStepCause;
    const DesktopQrStep generate = DesktopQrStep::generate;
    const DesktopQrStep query = DesktopQrStep::queryStatus;
    LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China));
    const std::pair<DesktopQrLoginException, const char*> rows[] = {
        { DesktopQrLoginException(DesktopQrProblem::deviceIdUnavailable), "设备编号获取失败" },
        { DesktopQrLoginException(DesktopQrProblem::actionNotAdvertised), "QR V3 动作未被当前 Core 广告" },
        { DesktopQrLoginException(DesktopQrProblem::airportIdMissing), "机场编号不能为空" },
        { DesktopQrLoginException(DesktopQrProblem::middlewareNotConfigured), "中间件未配置，无法生成二维码" },
        { DesktopQrLoginException(DesktopQrProblem::initReplyInvalid), "桌面二维码初始化响应无效" },
        { DesktopQrLoginException(DesktopQrProblem::sessionBindingInvalid), "桌面二维码会话绑定无效" },
        { DesktopQrLoginException(DesktopQrProblem::sessionInvalid), "桌面登录会话无效" },
        { DesktopQrLoginException(DesktopQrProblem::confirmAirportMismatch), "桌面登录确认与当前机场不匹配" },
        { DesktopQrLoginException(DesktopQrProblem::unknownState, QStringLiteral("weird")), "未知的桌面登录状态: weird" },
        { DesktopQrKeyRecoveryException(true), "设备密钥已重新验证，请重新生成二维码" },
        { DesktopQrKeyRecoveryException(false), "设备密钥已失效，自动恢复未成功，请重启应用后重试" },
        { DesktopQrBindingChangedException(), "二维码所属设备、机场或登录代际已变化，请重新生成" },
        { DesktopQrLoginException::stepFailure(generate, Cause::networkTransient), "生成登录二维码失败，网络暂时不可用，请稍后重试" },
        { DesktopQrLoginException::stepFailure(query, Cause::networkDown), "查询桌面登录状态失败，请检查网络连接后重试" },
        { DesktopQrLoginException::stepFailure(generate, Cause::serviceUnavailable), "生成登录二维码失败，服务暂时不可用，请稍后重试" },
        { DesktopQrLoginException::stepFailure(query, Cause::serviceCode, 4012), "查询桌面登录状态失败，请稍后重试（错误码 4012）" },
        { DesktopQrLoginException::stepFailure(generate, Cause::unknown), "生成登录二维码失败，请稍后重试" },
        { DesktopQrLoginException(QStringLiteral("as given")), "as given" },
    };
    for (const auto& [error, expected] : rows)
        EXPECT_EQ(DesktopQrPanel::problemText(error), QString::fromUtf8(expected)) << error.message().toStdString();
    LocaleController::instance().setLocale(QLocale(QLocale::English));
    EXPECT_EQ(DesktopQrPanel::problemText(DesktopQrLoginException::stepFailure(query, Cause::serviceCode, 7)),
        QStringLiteral("Could not check the desktop sign-in status, please try again later (error code 7)"));
}

TEST_F(QrPanelTest, ShowsTheSessionsCodeAndCountsDownToExpiry)
{
    open();
    ASSERT_TRUE(panel->session());
    auto* code = panel->findChild<QrCodeView*>(QStringLiteral("auth_qr_code"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->text(), panel->session()->qrContent);
    EXPECT_GT(code->moduleCount(), 20);
    EXPECT_EQ(label("auth_qr_validity"), QStringLiteral("QR valid for 180s"));
    EXPECT_EQ(polls(), 1); // one poll at once
    step(Duration(177800));
    EXPECT_EQ(panel->secondsLeft(), 3); // 2.2 s left
    EXPECT_GE(polls(), 80);
    step(Duration(1900));
    EXPECT_EQ(panel->secondsLeft(), 1); // 0.3 s left
    step(Duration(300));
    EXPECT_EQ(panel->message(), QStringLiteral("QR code expired — please refresh."));
    EXPECT_EQ(panel->secondsLeft(), 0);
    const int sent = polls();
    step(Duration(10000));
    EXPECT_EQ(polls(), sent); // the timers stopped
}

TEST_F(QrPanelTest, AConfirmationAtTheFirstPollSignsInWithoutStartingTheTimers)
{
    rig.queue("qr.status", confirmed());
    open();
    EXPECT_EQ(applied, QStringList { QStringLiteral("11 bbbb u_42") });
    EXPECT_EQ(bound, QStringList { QStringLiteral("u_42") });
    ASSERT_EQ(users.size(), 1);
    EXPECT_EQ(loggedIn, 1);
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(rig.journal()->contains("[\"AIRPORT_T\",\"dev-1\"]")); // the journal entry is cleared
    step(Duration(10000));
    EXPECT_EQ(polls(), 1);
    panel.reset();
    EXPECT_TRUE(revoked.isEmpty()); // a completed login stays
}

TEST_F(QrPanelTest, LeavingBeforeTheLoginCompletedRevokesIt)
{
    rig.queue("qr.status", confirmed());
    holdBind = true;
    open();
    ASSERT_EQ(bound.size(), 1);
    EXPECT_TRUE(panel->isApplying());
    EXPECT_FALSE(panel->findChild<TapSurface*>(QStringLiteral("auth_qr_refresh_button"))->isActive());
    panel.reset();
    EXPECT_EQ(released, QStringList { QStringLiteral("u_42") });
    EXPECT_EQ(revoked, QList<qint64> { 12 }); // the login's generation 11 was current: invalidated again
    bindGate.complete();
    QCoreApplication::processEvents();
    EXPECT_EQ(loggedIn, 0);
}

TEST_F(QrPanelTest, AUsedCodeStopsWithItsTextAndRefreshStartsANewSession)
{
    rig.queue("qr.status", QrRig::statusReply(Json { { "status", "consumed" } }));
    open();
    EXPECT_EQ(panel->message(), QStringLiteral("This QR code has already been used. Generate a new QR code."));
    rig.queue("qr.init", QrRig::initReply());
    auto* refresh = panel->findChild<TapSurface*>(QStringLiteral("auth_qr_refresh_button"));
    QTest::mouseClick(refresh, Qt::LeftButton, {}, refresh->rect().center());
    step(Duration(0));
    EXPECT_FALSE(panel->message());
    EXPECT_TRUE(panel->session());
}

TEST_F(QrPanelTest, AnAirportSwitchStopsTheNextPollSilently)
{
    open();
    rig.airport = QStringLiteral("AIRPORT_OTHER");
    const int sent = polls();
    step(Duration(4000));
    EXPECT_EQ(polls(), sent);
    EXPECT_FALSE(panel->message());
}

} // namespace

namespace {

// Centred in a wide column, as the sign-in screen shows it: the panel gets the height its
// wrapped prompt needs, and "QR valid for …" stands below the code, not under it.
TEST_F(QrPanelTest, TheValidityLineStandsBelowTheCodeInACentredColumn)
{
    for (int width : { 900, 1600, 420 }) {
        QWidget page;
        auto* column = new QVBoxLayout(&page);
        column->setContentsMargins(24, 32, 24, 32);
        column->addStretch(1);
        panel = std::make_unique<DesktopQrPanel>([] {}, [] {}, neighbours(), &page);
        column->addWidget(panel.get(), 0, Qt::AlignHCenter);
        column->addStretch(1);
        page.resize(width, 640);
        page.show();
        step(Duration(0));
        QWidget* box = panel->findChild<QWidget*>(QStringLiteral("auth_qr_code_box"));
        auto* validity = panel->findChild<ThemedLabel*>(QStringLiteral("auth_qr_validity"));
        ASSERT_TRUE(box && validity);
        ASSERT_FALSE(validity->text().isEmpty());
        const QRect boxRect(box->mapTo(panel.get(), QPoint(0, 0)), box->size());
        const QRect lineRect(validity->mapTo(panel.get(), QPoint(0, 0)), validity->size());
        EXPECT_GE(lineRect.top(), boxRect.bottom()) << width;
        EXPECT_GE(validity->height(), validity->sizeHint().height()) << width;
        EXPECT_LE(lineRect.bottom(), panel->height()) << width;
        panel.reset();
        rig.queue("qr.init", QrRig::initReply());
    }
}

} // namespace
