// The chain proxy dialog offscreen, over a window with a navigator and the real personal
// subscription store on an in-memory secure storage: what it shows in its states and
// languages, its import row at both widths, and how it ends. Virtual time.

#include "app/egress/own_sources/user_subscription_service.h"
#include "app/egress/screens/chain_proxy_dialog.h"
#include "app/presenters/chain_proxy_dialog_state.h"
#include "app/shell/app_overlay.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/navigator.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_user_subscription_storage.h"
#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/fixtures.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const Json kChaining = Json { { "outbound_chain",
    { { "schema_version", "1.0" }, { "supported", true }, { "config_field", "proxySettings.tag" }, { "max_hops", 2 }, { "tcp", true },
        { "udp", false }, { "fail_closed", true } } } };
const QString kLinks = QStringLiteral("ss://aes-256-gcm:pw@a.example:8388#Tokyo\\nhysteria2://pw@h.example:443#Hy");

class ChainProxyDialogTest : public VirtualTimeTest {
protected:
    ChainProxyDialogTest()
    {
        LocaleController::instance().setLocale(QLocale(QLocale::English));
        window.resize(1000, 900);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
        overlay = new AppOverlay(&window);
        page = new QWidget;
        navigator->setHome(page);
        window.show();
    }
    ~ChainProxyDialogTest() override
    {
        // A dialog a test left open is closed while its window exists, so its wait ends.
        for (int i = 0; i < 3; ++i) {
            auto* dialog = find<ChainProxyDialog>("chain_proxy_dialog");
            if (!dialog)
                break;
            dialog->state().cancel();
            settle();
        }
        LocaleController::instance().setLocale(QLocale(QLocale::English));
    }

    void storeLinks(const char* chainSwitch = "false")
    {
        storage.put(QStringLiteral("user_subscriptions"),
            QStringLiteral("[{\"id\":\"m\",\"url\":\"") + kLinks
                + QStringLiteral("\",\"name\":\"Mine\",\"addedAt\":\"2025-06-01T08:00:00.000\"}]"));
        storage.put(QStringLiteral("chain_proxy_enabled"), QString::fromLatin1(chainSwitch));
    }
    Future<bool> open(const Json& capabilities = kChaining)
    {
        Future<bool> closed = ChainProxyDialog::open(page, service, OutboundChainCapability::parse(capabilities));
        settle();
        return closed;
    }
    void settle()
    {
        for (int i = 0; i < 10; ++i) {
            advance(100ms);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    template <typename T = QWidget> T* find(const char* key) const { return window.findChild<T*>(QString::fromLatin1(key)); }
    bool shown(const char* key) const
    {
        QWidget* w = find(key);
        return w && w->isVisibleTo(&window);
    }
    QString text(const char* key) const
    {
        auto* label = find<QLabel>(key);
        return label ? label->text() : QString();
    }
    QStringList labels(QWidget* within) const
    {
        QStringList out;
        for (QLabel* label : within->findChildren<QLabel*>())
            if (label->isVisibleTo(within))
                out << label->text();
        return out;
    }
    void tap(const char* key) { QTest::mouseClick(find(key), Qt::LeftButton, {}, QPoint(4, 4)); }

    FakeUserVisibleErrorEnvironment env;
    FakeUserSubscriptionStorage storage { clock() };
    UserSubscriptionService service { storage, &clock(), [](const QString&) {
                                         return Future<TetherResponse>::ready(TetherResponse { 200, QString(), {} });
                                     } };
    QWidget window;
    Navigator* navigator;
    AppOverlay* overlay;
    QWidget* page;
};

} // namespace

TEST_F(ChainProxyDialogTest, NodesAreListedAndOnlyAChainSafeOneCanBeChosen)
{
    storeLinks();
    const Future<bool> closed = open();
    ASSERT_TRUE(shown("chain_proxy_dialog"));
    EXPECT_EQ(text("chain_proxy_node_count"), QStringLiteral("2 nodes"));
    EXPECT_EQ(text("chain_proxy_scroll_hint"), QStringLiteral("Scroll to browse; drag the scrollbar to see more"));
    EXPECT_FALSE(shown("chain_proxy_intent_unverified"));
    EXPECT_FALSE(shown("chain_proxy_disable"));
    EXPECT_FALSE(shown("chain_proxy_error"));
    EXPECT_FALSE(shown("chain_proxy_busy"));
    EXPECT_EQ(find<QScrollArea>("chain_proxy_node_list")->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(labels(find("chain_proxy_row_0")).contains(QStringLiteral("Mine \u00B7 SHADOWSOCKS")));
    EXPECT_TRUE(labels(find("chain_proxy_row_1"))
                    .contains(QStringLiteral("This node cannot be used as a chain exit. Choose a supported TCP node; Hysteria2, TUIC, "
                                             "WireGuard, and other UDP/QUIC nodes are unavailable.")));
    EXPECT_TRUE(find<TapSurface>("chain_proxy_row_0")->isActive());
    EXPECT_FALSE(find<TapSurface>("chain_proxy_row_1")->isActive());

    tap("chain_proxy_row_1");
    settle();
    EXPECT_FALSE(closed.isReady());
    tap("chain_proxy_row_0");
    settle();
    ASSERT_TRUE(closed.isReady());
    EXPECT_TRUE(closed.result());
    EXPECT_FALSE(shown("chain_proxy_dialog"));
    EXPECT_TRUE(service.chainExitActive());
}

TEST_F(ChainProxyDialogTest, WithoutNodesItExplainsAndShowsTheEmptyBox)
{
    const Future<bool> closed = open();
    EXPECT_TRUE(shown("chain_proxy_empty_state"));
    EXPECT_TRUE(labels(find("chain_proxy_empty_state")).contains(QStringLiteral("No personal nodes imported yet")));
    EXPECT_TRUE(labels(find("chain_proxy_scroll"))
                    .contains(QStringLiteral("Path: current airport node \u2192 personal exit \u2192 target. Chain proxy handles proxied "
                                             "TCP traffic only; if either hop fails, the connection stops instead of falling back to "
                                             "direct.")));
    find<QLineEdit>("chain_proxy_import_field")->setText(QStringLiteral("ftp://files.example/sub"));
    tap("chain_proxy_import");
    settle();
    EXPECT_EQ(text("chain_proxy_error"), QStringLiteral("Enter a valid HTTP(S) subscription URL or node share link."));

    find<QLineEdit>("chain_proxy_import_field")->setText(QStringLiteral("trojan://pw@b.example:443#Osaka"));
    QTest::keyClick(find("chain_proxy_import_field"), Qt::Key_Return);
    settle();
    EXPECT_FALSE(shown("chain_proxy_error"));
    EXPECT_TRUE(find<QLineEdit>("chain_proxy_import_field")->text().isEmpty());
    EXPECT_EQ(text("chain_proxy_node_count"), QStringLiteral("1 node")) << "one node is no plural";

    tap("chain_proxy_cancel");
    settle();
    ASSERT_TRUE(closed.isReady());
    EXPECT_FALSE(closed.result());
}

TEST_F(ChainProxyDialogTest, ACoreThatCannotChainSaysSoAndAnUnverifiedStateOffersDisable)
{
    storage.putUnreadable(QStringLiteral("chain_proxy_enabled"));
    const Future<bool> closed = open(Json::object());
    EXPECT_EQ(text("chain_proxy_error"), QStringLiteral("The current app does not support safe two-hop TCP chaining."));
    EXPECT_FALSE(shown("chain_proxy_busy"));
    // Nothing was loaded, so the unverified state is not known yet.
    EXPECT_FALSE(shown("chain_proxy_intent_unverified"));
    tap("chain_proxy_refresh");
    settle();
    EXPECT_TRUE(shown("chain_proxy_intent_unverified"));
    EXPECT_EQ(text("chain_proxy_intent_unverified"),
        QStringLiteral("Chain proxy settings could not be read; re-select your exit or turn chain proxy off."));
    ASSERT_TRUE(shown("chain_proxy_disable"));
    tap("chain_proxy_disable");
    settle();
    ASSERT_TRUE(closed.isReady());
    EXPECT_TRUE(closed.result());
    EXPECT_EQ(storage.stored(QStringLiteral("chain_proxy_enabled")), QStringLiteral("false"));
}

TEST_F(ChainProxyDialogTest, TheAreaFollowsTheWindowAndTheImportButtonMovesUnderTheField)
{
    struct Case {
        QSize available;
        QSize content;
        int list;
    };
    const QList<Case> cases = {
        { QSize(1000, 900), QSize(560, 560), 257 },
        { QSize(600, 500), QSize(504, 324), 160 },
        { QSize(200, 300), QSize(160, 260), 160 },
        { QSize(800, 1200), QSize(560, 560), 257 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChainProxyDialog::contentSizeFor(c.available), c.content);
        EXPECT_EQ(ChainProxyDialog::listHeightFor(c.content.height()), c.list);
    }
    EXPECT_EQ(ChainProxyDialog::listHeightFor(700), 280);

    open();
    auto* dialog = find<ChainProxyDialog>("chain_proxy_dialog");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->importBesideField());
    EXPECT_EQ(find("chain_proxy_scroll")->size(), QSize(560, 560));
    dialog->state().cancel();
    settle();

    window.resize(600, 700);
    navigator->resize(window.size());
    open();
    dialog = find<ChainProxyDialog>("chain_proxy_dialog");
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->importBesideField()); // 504 wide
    EXPECT_GT(find("chain_proxy_import")->mapTo(dialog, QPoint()).y(), find("chain_proxy_import_field")->mapTo(dialog, QPoint()).y());
}

TEST_F(ChainProxyDialogTest, AChineseLocaleShowsTheChineseTexts)
{
    LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China));
    open(Json::object());
    // The unsupported-core text and the empty box in Simplified Chinese.
    EXPECT_EQ(text("chain_proxy_error"),
        QStringLiteral("\u5F53\u524D\u5BA2\u6237\u7AEF\u4E0D\u652F\u6301\u5B89\u5168\u7684\u4E24\u8DF3 TCP "
                       "\u94FE\u5F0F\u4EE3\u7406\u3002"));
    EXPECT_TRUE(labels(find("chain_proxy_empty_state")).contains(QStringLiteral("\u5C1A\u672A\u5BFC\u5165\u4E2A\u4EBA\u8282\u70B9")));
}

TEST_F(ChainProxyDialogTest, AnArabicLocaleShowsTheArabicTexts)
{
    LocaleController::instance().setLocale(QLocale(QLocale::Arabic));
    open(Json::object());
    EXPECT_EQ(text("chain_proxy_error"), QString::fromUtf8("لا يدعم التطبيق الحالي التسلسل الآمن لـ TCP عبر قفزتين."));
    const QStringList shownTexts = labels(&window);
    EXPECT_TRUE(shownTexts.contains(QString::fromUtf8("الوكيل المتسلسل"))) << shownTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(labels(find("chain_proxy_empty_state")).contains(QString::fromUtf8("لم تُستورد أي عقد شخصية بعد")));
    for (const QString& shownText : shownTexts)
        EXPECT_FALSE(shownText.contains(QStringLiteral("chain proxy"), Qt::CaseInsensitive)) << shownText.toStdString();
}
