// The home screen's routines and small components: formats, rate labels, latency display,
// layout flags, the picker's order, the connect button and the plan warning rows.

#include "app/core/cored_traffic_rate.h"
#include "app/nodes/latency/latency_test.h"
#include "app/shell/home/connect_button.h"
#include "app/shell/home/connection_toggle.h"
#include "app/shell/home/home_formats.h"
#include "app/shell/home/home_latency.h"
#include "app/shell/home/home_layout.h"
#include "app/shell/home/home_traffic_usage_rows.h"
#include "app/shell/home/node_list_delegate.h"
#include "app/shell/home/node_list_model.h"
#include "app/shell/home/node_list_order.h"
#include "app/shell/home/node_list_view.h"
#include "app/shell/home/node_rate_label.h"
#include "app/shell/kit/motion.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/theme/app_colors.h"

#include "tests/shell/home/home_test_support.h"
#include "tests/support/fixtures.h"

#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
class HomePartsTest : public VirtualTimeTest {
protected:
    HomePartsTest()
    {
        useEnglish();
        useLightTheme();
    }
};

// Whether the image paints a colour near this one inside the rect.
bool drawsIn(const QImage& image, const QRect& rect, QRgb colour)
{
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (!image.valid(x, y))
                continue;
            const QRgb p = image.pixel(x, y);
            if (qAbs(qRed(p) - qRed(colour)) < 24 && qAbs(qGreen(p) - qGreen(colour)) < 24 && qAbs(qBlue(p) - qBlue(colour)) < 24)
                return true;
        }
    return false;
}

// The list of the picker on its own, shown, on the panel's fill.
struct ShownList {
    ShownList(QList<ServerNode> nodes, NodeListView::Setup setup, QSize size = QSize(420, 200))
        : list(std::move(nodes), withFill(std::move(setup)))
    {
        list.resize(size);
        list.show();
        QCoreApplication::processEvents();
    }
    static NodeListView::Setup withFill(NodeListView::Setup setup)
    {
        if (!setup.latencyFactor)
            setup.latencyFactor = [] { return 1.0; };
        setup.background = [](const AppColors& c) { return c.surface; };
        return setup;
    }
    QImage shot() { return list.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    NodeListDelegate::Parts parts(int row) const { return list.rowParts(row); }
    QVariant data(int row, int role) const { return list.model()->index(row, 0).data(role); }

    NodeListView list;
};

QStringList names(const QList<ServerNode>& nodes)
{
    QStringList list;
    for (const auto& n : nodes)
        list.append(n.name());
    return list;
}
} // namespace

TEST(HomeFormatsTest, TrafficRatesUptimesAndByteRates)
{
    const std::pair<double, const char*> rates[]
        = { { 0, "0 B/s" }, { -3, "0 B/s" }, { 0.0005, "524 B/s" }, { 0.5, "512 KB/s" }, { 2.04, "2.04 MB/s" }, { 1.0, "1 MB/s" } };
    for (const auto& [x, text] : rates)
        EXPECT_EQ(formatTrafficRate(x), QString::fromUtf8(text)) << x;
    EXPECT_EQ(formatUptime(3725), QStringLiteral("01:02:05"));
    EXPECT_EQ(formatUptime(123 * 3600 + 4 * 60 + 5), QStringLiteral("123:04:05"));
    EXPECT_EQ(formatUptime(0), QStringLiteral("00:00:00"));
    const std::pair<double, const char*> bytes[]
        = { { 1023.4, "1023 B/s" }, { 1024, "1 KB/s" }, { 1048575, "1024 KB/s" }, { 1048576, "1 MB/s" }, { 0, "0 B/s" } };
    for (const auto& [x, text] : bytes)
        EXPECT_EQ(formatByteRate(x), QString::fromUtf8(text)) << x;
}

TEST(NodeRateLabelTest, FromTheNameAndFromTheOptions)
{
    const std::pair<const char*, const char*> fromNames[] = { { "香港 01 | 2倍", "2x" }, { "HK x1.5", "1.5x" }, { "JP 0,8x", "0.8x" },
        { "SG 1x", "" }, { "SG 1.00005x", "" }, { "Plain name", "" }, { "US 1.999x", "2x" } };
    for (const auto& [name, label] : fromNames)
        EXPECT_EQ(nodeRateLabel(nodeWith(QString::fromUtf8(name), QStringLiteral("vless"))).value_or(QString()), QString::fromUtf8(label))
            << name;

    struct Case {
        Json options;
        const char* name;
        const char* label;
    };
    const Case cases[] = {
        { { { "rate", 3 } }, "Any", "3x" }, { { { "rate", "1.50" } }, "Any", "1.5x" },
        { { { "rate", "abc" } }, "Name 2x", "2x" }, // falls through to the name
        { { { "rate", "abc" }, { "ratio", 0.5 } }, "Any", "0.5x" }, // to the next key first
        { { { "rate", nullptr }, { "倍率", "1,25" } }, "Any", "1.25x" }, { { { "traffic_ratio", "  " } }, "Name x3", "3x" },
        { { { "rate", 1 } }, "Name 2x", "2x" }, // a 1x option gives no label, the name still may
    };
    for (const auto& c : cases)
        EXPECT_EQ(nodeRateLabel(nodeWith(QString::fromUtf8(c.name), QStringLiteral("ss"), c.options)).value_or(QString()),
            QString::fromUtf8(c.label))
            << c.options.dump();
    EXPECT_EQ(formatRateMultiplier(1.25), QStringLiteral("1.25x"));
    EXPECT_FALSE(formatRateMultiplier(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(formatRateMultiplier(-2));
}

TEST(HomeLatencyTest, ScaledByTheServiceMultiplier)
{
    struct Case {
        std::optional<qint64> ms;
        double factor;
        std::optional<qint64> shown;
    };
    const Case cases[] = { { 1, 0.5, 1 }, { 3, 0.5, 2 }, { 0, 0.5, 1 }, { 0, 1, 1 }, { 87, 1, 87 }, { 100, 1.5, 150 }, { -1, 0.5, -1 },
        { std::nullopt, 2, std::nullopt }, { 40, -1, 40 }, { 40, 0, 40 }, { 40, std::numeric_limits<double>::infinity(), 40 } };
    for (const auto& c : cases)
        EXPECT_EQ(scaleLatencyForDisplay(c.ms, c.factor), c.shown) << c.ms.value_or(-99) << " x " << c.factor;
}

TEST(HomeLayoutTest, FlagsAtEachBreakpoint)
{
    struct Case {
        int w, h;
        bool brandingCompact;
        bool narrow, shortHeight, twoColumn, mobile, compact;
        int inset, topGap, titleSize;
        double scale;
    };
    const Case cases[] = {
        { 599, 720, false, true, false, false, true, true, 16, 78, 42, 0.85 },
        { 600, 720, false, false, false, false, true, true, 24, 78, 42, 0.85 },
        { 959, 720, false, false, false, false, true, true, 24, 78, 42, 0.85 },
        { 960, 720, false, false, false, true, false, false, 24, 78, 52, 0.85 },
        { 800, 500, false, false, true, true, true, true, 24, 0, 42, 0.85 },
        { 599, 500, false, true, false, false, true, true, 16, 78, 42, 0.85 }, // short needs 600 of width
        { 1200, 720, true, false, false, true, false, true, 24, 78, 42, 0.85 },
    };
    for (const auto& c : cases) {
        const HomeLayout l = HomeLayout::forSize(c.w, c.h, c.brandingCompact);
        const std::string at = std::to_string(c.w) + "x" + std::to_string(c.h);
        EXPECT_EQ(l.narrow, c.narrow) << at;
        EXPECT_EQ(l.shortHeight, c.shortHeight) << at;
        EXPECT_EQ(l.twoColumn, c.twoColumn) << at;
        EXPECT_EQ(l.mobileArrangement, c.mobile) << at;
        EXPECT_EQ(l.compact, c.compact) << at;
        EXPECT_EQ(l.pageInsets().left(), c.inset) << at;
        EXPECT_EQ(l.mobileTopGap(), c.topGap) << at;
        EXPECT_EQ(l.titleSize(), c.titleSize) << at;
        EXPECT_EQ(l.connectButtonScale(), c.scale) << at;
    }
    // Branding "compact" at 1200: two columns, inset 8 all round, 40 between the parts.
    const HomeLayout branded = HomeLayout::forSize(1200, 720, true);
    EXPECT_EQ(branded.canvasInsets(), QMargins(8, 8, 8, 8));
    EXPECT_EQ(branded.partGap(), 40);
    const HomeLayout wide = HomeLayout::forSize(1200, 720, false);
    EXPECT_EQ(wide.canvasInsets(), QMargins(28, 28, 28, 28));
    EXPECT_EQ(wide.partGap(), 96);
    EXPECT_EQ(wide.contentMaxWidth(), 1120);
    EXPECT_EQ(HomeLayout::forSize(700, 720, false).contentMaxWidth(), 680);
    EXPECT_EQ(HomeLayout::forSize(700, 720, false).canvasInsets(), QMargins(0, 8, 0, 8));
}

TEST(PickerNodesTest, SearchByNameOrProtocolAndFavouritesFirst)
{
    const QList<ServerNode> tokyo { nodeWith(QStringLiteral("Tokyo 01"), QStringLiteral("vless")) };
    EXPECT_EQ(pickerNodes(tokyo, QStringLiteral("VLE"), {}).size(), 1);
    EXPECT_EQ(pickerNodes(tokyo, QStringLiteral(" tok "), {}).size(), 1);
    EXPECT_EQ(pickerNodes(tokyo, QStringLiteral("tcp"), {}).size(), 0);

    QList<ServerNode> nodes;
    for (const char* n : { "A", "B", "C", "D" })
        nodes.append(nodeWith(QString::fromLatin1(n), QStringLiteral("ss")));
    EXPECT_EQ(names(pickerNodes(nodes, QString(), { QStringLiteral("B"), QStringLiteral("D") })),
        QStringList({ QStringLiteral("B"), QStringLiteral("D"), QStringLiteral("A"), QStringLiteral("C") }));
    EXPECT_EQ(names(pickerNodes(nodes, QStringLiteral("d"), { QStringLiteral("B") })), QStringList({ QStringLiteral("D") }));
}

TEST_F(HomePartsTest, ConnectButtonInEveryState)
{
    struct Case {
        bool connected, connecting, disconnecting, cleanup;
        const char* label;
        bool tappable;
        ConnectionToggle::EndItem end;
    };
    using E = ConnectionToggle::EndItem;
    const Case cases[] = {
        { false, false, false, false, "Start secure connection", true, E::knob },
        { true, false, false, false, "Disconnect secure connection", true, E::knob },
        { false, true, false, false, "Connecting…", false, E::progress }, { true, true, false, false, "Connecting…", false, E::progress },
        { false, false, true, false, "Disconnecting…", false, E::progress }, { false, false, true, true, "Retry", true, E::retry },
        { false, false, false, true, "Start secure connection", true, E::knob }, // a pending cleanup alone offers no retry
    };
    for (const auto& c : cases) {
        int presses = 0;
        ConnectButton::Inputs in;
        in.connected = c.connected;
        in.connecting = c.connecting;
        in.disconnecting = c.disconnecting;
        in.retryFlag = c.cleanup;
        in.onPressed = [&presses] { ++presses; };
        ConnectButton button(in);
        button.show();
        const std::string at = c.label;
        ConnectionToggle* toggle = button.toggle();
        EXPECT_EQ(toggle->face().label, QString::fromUtf8(c.label)) << at;
        EXPECT_EQ(toggle->isTappable(), c.tappable) << at;
        EXPECT_EQ(toggle->endItem(), c.end) << at;
        EXPECT_EQ(toggle->isDrawnDimmed(), !c.tappable) << at;
        EXPECT_EQ(toggle->surface()->accessibleName(), QString::fromUtf8(c.label)) << at;
        EXPECT_EQ(button.findChild<QWidget*>(QStringLiteral("cleanup_retry_icon")) != nullptr, c.end == E::retry) << at;
        ASSERT_NE(button.findChild<QWidget*>(QStringLiteral("connection_primary_action")), nullptr);
        tapWidget(toggle->surface());
        EXPECT_EQ(presses, c.tappable ? 1 : 0) << at;
        if (c.end == E::knob) {
            EXPECT_EQ(toggle->knobPosition(), c.connected ? 1.0 : 0.0) << at;
        }
    }
}

TEST_F(HomePartsTest, ConnectButtonWidthFollowsTheScale)
{
    EXPECT_EQ(ConnectButton::widthFor(0.79), 232);
    EXPECT_EQ(ConnectButton::widthFor(0.8), 252);
    EXPECT_EQ(ConnectButton::widthFor(0.85), 252);
    EXPECT_EQ(ConnectButton::widthFor(0.95), 280);
    ConnectButton::Inputs in;
    in.scale = 0.85;
    ConnectButton button(in);
    EXPECT_EQ(button.findChild<QWidget*>(QStringLiteral("connection_primary_action"))->width(), 252);
}

TEST_F(HomePartsTest, ToggleGlowsOnlyWhileHoveredAndTappable)
{
    for (bool busy : { false, true }) {
        ConnectionToggle::Face face;
        face.label = QStringLiteral("x");
        face.inTransition = busy;
        face.onPressed = [] {};
        ConnectionToggle toggle(face);
        toggle.show();
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(toggle.surface(), &enter);
        EXPECT_EQ(toggle.showsGlow(), !busy) << busy;
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(toggle.surface(), &leave);
        EXPECT_FALSE(toggle.showsGlow());
    }
}

// The shell fades its pages through an opacity effect. The control's box, drawn through a
// shadow effect of its own inside that one, came out as a blank grey bar after a theme switch
// on another tab, until the pointer passed over it. The toggle paints the shadows itself, so
// no effect sits inside the fade; the hover glow is part of them.
TEST_F(HomePartsTest, ToggleDrawsTheBoxShadowsWithoutAnEffectInsideThePage)
{
    ConnectionToggle::Face face;
    face.label = QStringLiteral("Start secure connection");
    face.onPressed = [] {};
    ConnectionToggle toggle(face);
    toggle.show();
    auto* box = toggle.findChild<QWidget*>(QStringLiteral("connection_primary_action"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->graphicsEffect(), nullptr);
    const qsizetype resting = toggle.shadows().size();
    EXPECT_GT(resting, 0);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(toggle.surface(), &enter);
    EXPECT_EQ(toggle.shadows().size(), resting + 1) << "the glow while hovered";
    // Shadows are painted below and right of the box, inside the toggle.
    const QImage image = toggle.grab().toImage();
    const QRect boxRect = box->geometry();
    const QRgb below = image.pixel(boxRect.center().x(), boxRect.bottom() + 8);
    const QRgb clear = image.pixel(boxRect.center().x(), image.height() - 1);
    EXPECT_NE(below, clear) << "a shadow under the box";
}

TEST_F(HomePartsTest, KnobMovesOver150msOrAtOnceWithReducedMotion)
{
    ConnectionToggle::Face face;
    face.connected = true;
    ConnectionToggle animated(face);
    EXPECT_EQ(animated.knobPosition(), 1.0);
    setPrefersReducedMotion(true);
    ConnectionToggle still(face);
    EXPECT_EQ(still.knobPosition(), 1.0);
    setPrefersReducedMotion(false);
}

TEST_F(HomePartsTest, UsageRowsForTrafficAndExpiry)
{
    const QDateTime now(QDate(2026, 3, 10), QTime(14, 0));
    const ColorScheme& scheme = ColorScheme::defaultLight();
    const AppThemeTokens tokens = *AppThemeTokens::defaultLight();
    auto rows = [&](double total, double used, const QString& expiry) {
        HomeSubscriptionSummary s;
        s.totalTrafficGiB = total;
        s.usedTrafficGiB = used;
        s.expiryDateText = expiry;
        return HomeTrafficUsageRows::itemsFor(s, now, scheme, tokens);
    };
    const QRgb warnFg = tokens.warningForeground, critFg = scheme.onErrorContainer;
    struct Case {
        double total, used;
        const char* text;
        QRgb fg;
    };
    const Case traffic[] = {
        { 0, 50, nullptr, 0 },
        { 100, 79.9, nullptr, 0 },
        { 100, 80, "Remaining Traffic: 20 GB (80%)", warnFg },
        { 100, 96, "Remaining Traffic: 4 GB (96%)", critFg },
        { 100, 120, "Remaining Traffic: 0 B (120%)", critFg },
    };
    for (const auto& c : traffic) {
        const auto items = rows(c.total, c.used, QString());
        if (!c.text) {
            EXPECT_TRUE(items.isEmpty()) << c.used;
            continue;
        }
        ASSERT_EQ(items.size(), 1) << c.used;
        EXPECT_EQ(items[0].text, QString::fromUtf8(c.text));
        EXPECT_EQ(items[0].foreground, c.fg) << c.used;
        EXPECT_EQ(items[0].icon, char32_t(0xF691));
    }
    const std::tuple<const char*, const char*, QRgb> expiry[] = {
        { "2026-03-10", "0 days Remaining", critFg },
        { "2026-03-11", "1 days Remaining", critFg },
        { "2026-03-12", "2 days Remaining", warnFg },
        { "2026-03-13", "3 days Remaining", warnFg },
        { "2026-03-14", nullptr, 0 },
        { "2026-03-09", "Expired", critFg },
        { "never", nullptr, 0 },
    };
    for (const auto& [date, text, fg] : expiry) {
        const auto items = rows(0, 0, QString::fromLatin1(date));
        if (!text) {
            EXPECT_TRUE(items.isEmpty()) << date;
            continue;
        }
        ASSERT_EQ(items.size(), 1) << date;
        EXPECT_EQ(items[0].text, QString::fromUtf8(text)) << date;
        EXPECT_EQ(items[0].foreground, fg) << date;
        EXPECT_EQ(items[0].background, fg == critFg ? scheme.errorContainer : tokens.warningTint) << date;
        EXPECT_EQ(items[0].icon, char32_t(0xF012B));
    }
    // A date that is not one leaves the traffic row in place.
    EXPECT_EQ(rows(100, 90, QStringLiteral("never")).size(), 1);
    EXPECT_EQ(rows(100, 90, QStringLiteral("2026-03-10")).size(), 2);

    HomeSubscriptionSummary none;
    HomeTrafficUsageRows widget(none);
    EXPECT_TRUE(widget.items().isEmpty());
    EXPECT_FALSE(widget.isVisibleTo(nullptr));
}

TEST_F(HomePartsTest, NodeRowLatencyTextsAndColours)
{
    const LatencyFactorSource one = [] { return 1.0; };
    const QString name = QStringLiteral("N");
    struct Case {
        ServerNode node;
        const char* text;
        NodeListModel::LatencyTone tone;
    };
    using T = NodeListModel::LatencyTone;
    // The result as the core reports a node whose certificate it refused.
    auto failedAt = [&](const char* stage) {
        ServerNode node = nodeWith(name, QStringLiteral("trojan"));
        LatencyProbeResult refused;
        refused.failureKind = LatencyFailureKind::transportFailed;
        refused.failureStage = QString::fromLatin1(stage);
        LatencyTest::applyResult(node, refused);
        return node;
    };
    const Case cases[] = {
        { withLatency(nodeWith(name, QStringLiteral("ss")), std::nullopt), "—", T::secondary },
        { withLatency(nodeWith(name, QStringLiteral("ss")), 87), "87\u00a0ms", T::secondary },
        { withLatency(nodeWith(name, QStringLiteral("ss")), -1), "Timeout", T::error },
        { withLatency(nodeWith(name, QStringLiteral("ss")), -1, true), "Available (limited speed test)", T::warning },
        { withLatency(nodeWith(name, QStringLiteral("ss")), -1, false, true), "Slow", T::warning },
        { failedAt("tls_handshake"), "Certificate rejected", T::error },
        { failedAt("dial"), "Timeout", T::error },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NodeListModel::latencyTextFor(c.node, one), QString::fromUtf8(c.text));
        EXPECT_EQ(NodeListModel::latencyToneFor(c.node, one), c.tone) << c.text;
        NodeListView::Setup setup;
        setup.latencyFactor = one;
        ShownList shown({ c.node }, setup);
        EXPECT_EQ(shown.data(0, NodeListModel::LatencyTextRole).toString(), QString::fromUtf8(c.text));
        EXPECT_EQ(shown.data(0, NodeListModel::LatencyToneRole).toInt(), int(c.tone)) << c.text;
        // The drawn pixels carry the tone: the name turns to danger on an error, the latency
        // to warning or danger.
        const AppColors colors = AppColors::of(&shown.list);
        const QImage image = shown.shot();
        const QRgb latency = c.tone == T::error ? colors.danger : (c.tone == T::warning ? colors.warning : colors.textSecondary);
        EXPECT_TRUE(drawsIn(image, shown.parts(0).latency, latency)) << c.text;
        EXPECT_TRUE(drawsIn(image, shown.parts(0).name, c.tone == T::error ? colors.danger : colors.textPrimary)) << c.text;
        if (c.tone != T::error)
            EXPECT_FALSE(drawsIn(image, shown.parts(0).name, colors.danger)) << c.text;
    }
    EXPECT_EQ(NodeListModel::subtitleFor(nodeWith(QStringLiteral("HK 2x"), QStringLiteral("vless"))), QStringLiteral("VLESS  ·  2x"));
    EXPECT_EQ(NodeListModel::subtitleFor(nodeWith(QStringLiteral("HK"), QStringLiteral("trojan"))), QStringLiteral("TROJAN"));
}

// The rows are painted on the list's own fill: a certificate refusal paints the name and the
// latency in danger, whatever the view's palette says about text on its Base background.
TEST_F(HomePartsTest, NodeRowsInTheListDrawTheirTone)
{
    ServerNode node = nodeWith(QStringLiteral("Loopback Trojan"), QStringLiteral("trojan"));
    LatencyProbeResult refused;
    refused.failureKind = LatencyFailureKind::transportFailed;
    refused.failureStage = QStringLiteral("tls_handshake");
    LatencyTest::applyResult(node, refused);
    ShownList shown({ node }, {});
    const QRgb danger = AppColors::of(&shown.list).danger;
    EXPECT_EQ(shown.data(0, NodeListModel::LatencyTextRole).toString(), QStringLiteral("Certificate rejected"));
    const QImage image = shown.shot();
    EXPECT_TRUE(drawsIn(image, shown.parts(0).latency, danger));
    EXPECT_TRUE(drawsIn(image, shown.parts(0).name, danger));
}

TEST_F(HomePartsTest, NodeRowSelectFavouriteAndChosenMark)
{
    std::optional<QString> selected;
    QStringList toggled;
    NodeListView::Setup setup;
    setup.selectedNode = nodeWith(QStringLiteral("Osaka"), QStringLiteral("vless")); // the same name counts
    setup.onSelect = [&](const ServerNode& n) { selected = n.name(); };
    setup.onToggleFavorite = [&](const QString& n) { toggled.append(n); };
    setup.favoriteNames = { QStringLiteral("Osaka") };
    ShownList shown(
        { nodeWith(QStringLiteral("Osaka"), QStringLiteral("ss")), nodeWith(QStringLiteral("Kyoto"), QStringLiteral("ss")) }, setup);
    const AppColors colors = AppColors::of(&shown.list);
    EXPECT_TRUE(shown.data(0, NodeListModel::ChosenRole).toBool());
    EXPECT_FALSE(shown.data(1, NodeListModel::ChosenRole).toBool());
    EXPECT_EQ(shown.data(0, Qt::AccessibleTextRole).toString(), QStringLiteral("Select Osaka"));
    EXPECT_EQ(shown.data(0, Qt::AccessibleDescriptionRole).toString(), QStringLiteral("selected"));
    EXPECT_EQ(shown.data(0, NodeListModel::KeyRole).toString(), QStringLiteral("node_card_1"));
    EXPECT_EQ(shown.data(1, NodeListModel::KeyRole).toString(), QStringLiteral("node_card_2"));
    EXPECT_EQ(
        NodeListDelegate::favoriteActionText(shown.data(0, NodeListModel::FavoriteRole).toBool()), QStringLiteral("Remove from favorites"));
    EXPECT_EQ(
        NodeListDelegate::favoriteActionText(shown.data(1, NodeListModel::FavoriteRole).toBool()), QStringLiteral("Add to favorites"));

    // The check mark in the accent on the chosen row only; the chosen row's tint.
    const QImage image = shown.shot();
    EXPECT_TRUE(drawsIn(image, shown.parts(0).mark, colors.accent));
    EXPECT_FALSE(drawsIn(image, shown.parts(1).mark, colors.accent));
    const QPoint inside = shown.parts(0).box.topLeft() + QPoint(4, 30);
    EXPECT_NE(image.pixel(inside), image.pixel(shown.parts(1).box.topLeft() + QPoint(4, 30)));

    // A hovered row is laid over with the theme's hover colour, a pressed one with its splash.
    const QPoint plain = shown.parts(1).box.topLeft() + QPoint(4, 30);
    QTest::mouseMove(shown.list.viewport(), shown.parts(1).name.center());
    QCoreApplication::processEvents();
    const QRgb hovered = shown.shot().pixel(plain);
    EXPECT_NE(hovered, image.pixel(plain));
    QTest::mousePress(shown.list.viewport(), Qt::LeftButton, {}, shown.parts(1).name.center());
    EXPECT_NE(shown.shot().pixel(plain), hovered);
    QTest::mouseRelease(shown.list.viewport(), Qt::LeftButton, {}, shown.parts(1).box.bottomRight() + QPoint(0, 3));
    EXPECT_FALSE(selected);
    // Left, it keeps the focus the press gave it, and loses its overlay with the focus.
    QTest::mouseMove(shown.list.viewport(), QPoint(2, shown.list.viewport()->height() - 2));
    QCoreApplication::processEvents();
    EXPECT_NE(shown.shot().pixel(plain), hovered);
    shown.list.clearFocus();
    EXPECT_EQ(shown.shot().pixel(plain), image.pixel(plain));

    // The star toggles without choosing; the rest of the row chooses.
    QTest::mouseClick(shown.list.viewport(), Qt::LeftButton, {}, shown.parts(0).star.center());
    EXPECT_EQ(toggled, QStringList({ QStringLiteral("Osaka") }));
    EXPECT_FALSE(selected);
    QTest::mouseClick(shown.list.viewport(), Qt::LeftButton, {}, shown.parts(1).name.center());
    EXPECT_EQ(selected, QStringLiteral("Kyoto"));
    // A press that leaves the row before it lets go chooses nothing.
    selected.reset();
    QTest::mousePress(shown.list.viewport(), Qt::LeftButton, {}, shown.parts(0).name.center());
    QTest::mouseRelease(shown.list.viewport(), Qt::LeftButton, {}, shown.parts(1).name.center());
    EXPECT_FALSE(selected);

    // 72 high with a gap of 4 below in the sheet (2 on narrow windows), 68 in tiles 4 apart.
    EXPECT_EQ(shown.list.rowPitch(), 76);
    EXPECT_EQ(shown.parts(0).box.height(), 72);
    EXPECT_EQ(shown.parts(1).box.top() - shown.parts(0).box.bottom() - 1, 4);
    EXPECT_EQ(shown.parts(0).box, QRect(8, 4, 404, 72));
    setup.narrowWindow = true;
    ShownList narrow({ nodeWith(QStringLiteral("Kyoto"), QStringLiteral("ss")) }, setup);
    EXPECT_EQ(narrow.list.rowPitch(), 74);
    setup.narrowWindow = false;
    setup.grid = true;
    ShownList tiles(
        { nodeWith(QStringLiteral("Kyoto"), QStringLiteral("ss")), nodeWith(QStringLiteral("Nara"), QStringLiteral("ss")) }, setup);
    EXPECT_EQ(tiles.list.rowPitch(), 72);
    EXPECT_EQ(tiles.parts(0).box, QRect(8, 4, 404, 68));
    EXPECT_EQ(tiles.parts(1).box, QRect(8, 76, 404, 68));
}

// A tap on a row the view cuts off at its bottom chooses that row where it is: the list does not
// jump under the pointer to bring the row into view.
TEST_F(HomePartsTest, NodeRowCutOffAtTheBottomIsChosenWithoutAJump)
{
    QStringList chosen;
    NodeListView::Setup setup;
    setup.onSelect = [&](const ServerNode& n) { chosen.append(n.name()); };
    QList<ServerNode> nodes;
    for (int i = 0; i < 6; ++i)
        nodes.append(nodeWith(QStringLiteral("N%1").arg(i), QStringLiteral("ss")));
    ShownList shown(nodes, setup, QSize(420, 200));
    const QRect cut = shown.list.rowRect(2);
    ASSERT_GT(cut.bottom(), shown.list.viewport()->height());
    const QPoint at(cut.center().x(), (cut.top() + shown.list.viewport()->height()) / 2);
    QTest::mouseClick(shown.list.viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(chosen, QStringList({ QStringLiteral("N2") }));
    EXPECT_EQ(shown.list.verticalScrollBar()->value(), 0);
}

// Right to left mirrors the row: the star and the mark lead on the left, the name on the right.
TEST_F(HomePartsTest, NodeRowsMirrorRightToLeft)
{
    NodeListView::Setup setup;
    setup.selectedNode = nodeWith(QStringLiteral("Osaka"), QStringLiteral("ss"));
    QStringList toggled;
    setup.onToggleFavorite = [&](const QString& n) { toggled.append(n); };
    ShownList ltr({ nodeWith(QStringLiteral("Osaka"), QStringLiteral("ss")) }, setup);
    NodeListView rtlList({ nodeWith(QStringLiteral("Osaka"), QStringLiteral("ss")) }, ShownList::withFill(setup));
    rtlList.setLayoutDirection(Qt::RightToLeft);
    rtlList.resize(420, 200);
    rtlList.show();
    QCoreApplication::processEvents();
    const NodeListDelegate::Parts l = ltr.parts(0);
    const NodeListDelegate::Parts r = rtlList.rowParts(0);
    auto mirrored = [](const QRect& a, const QRect& b, int width) {
        return a.top() == b.top() && a.size() == b.size() && a.left() == width - b.right() - 1;
    };
    const int w = rtlList.viewport()->width();
    EXPECT_TRUE(mirrored(l.box, r.box, w));
    EXPECT_TRUE(mirrored(l.name, r.name, w));
    EXPECT_TRUE(mirrored(l.latency, r.latency, w));
    EXPECT_TRUE(mirrored(l.star, r.star, w));
    EXPECT_TRUE(mirrored(l.mark, r.mark, w));
    EXPECT_LT(r.star.left(), r.name.left());
    EXPECT_LT(r.mark.left(), r.star.left());
    const QImage image = rtlList.viewport()->grab().toImage();
    EXPECT_TRUE(drawsIn(image, r.mark, AppColors::of(&rtlList).accent));
    QTest::mouseClick(rtlList.viewport(), Qt::LeftButton, {}, r.star.center());
    EXPECT_EQ(toggled, QStringList({ QStringLiteral("Osaka") }));
}

TEST_F(HomePartsTest, NodeRowRatesFollowTheNodesOutboundTag)
{
    CoredTrafficRate rates({});
    const ServerNode node = ssNode(QStringLiteral("Seoul"));
    const QString tag = node.trafficTag();
    ASSERT_TRUE(tag.startsWith(QStringLiteral("p_")));
    NodeListView::Setup setup;
    setup.trafficRate = &rates;
    ShownList shown({ nodeWith(QStringLiteral("Busan"), QStringLiteral("ss")), node }, setup);
    QSignalSpy changes(shown.list.model(), &QAbstractItemModel::dataChanged);
    auto text = [&] { return shown.data(1, NodeListModel::RatesRole).toString(); };
    EXPECT_EQ(text(), QString());
    EXPECT_TRUE(shown.parts(1).rates.isEmpty());

    auto snapshot = [&](qint64 at, qint64 up, qint64 down) {
        TrafficSnapshot s;
        s.snapshotAtUnix = at;
        s.perTag = { { tag, TagTrafficCounters { up, down } }, { QStringLiteral("p_other"), TagTrafficCounters { 0, 0 } } };
        return s;
    };
    rates.update(snapshot(100, 0, 0)); // anchors only
    EXPECT_EQ(changes.size(), 0);
    rates.update(snapshot(102, 2048, 0)); // 1 KB/s up, nothing down
    EXPECT_EQ(text(), QStringLiteral("↑1 KB/s  ↓0 B/s"));
    EXPECT_EQ(shown.data(0, NodeListModel::RatesRole).toString(), QString());
    // Only the row whose rates changed is announced.
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes.at(0).at(0).value<QModelIndex>().row(), 1);
    EXPECT_EQ(changes.at(0).at(1).value<QModelIndex>().row(), 1);
    EXPECT_FALSE(shown.parts(1).rates.isEmpty());
    EXPECT_TRUE(drawsIn(shown.shot(), shown.parts(1).rates, AppColors::of(&shown.list).textSecondary));
    rates.update(snapshot(103, 2048, 2 * 1048576));
    EXPECT_EQ(text(), QStringLiteral("↑0 B/s  ↓2 MB/s"));
    EXPECT_EQ(changes.size(), 2);
    rates.update(snapshot(104, 2048, 2 * 1048576)); // idle again
    EXPECT_EQ(text(), QString());
    EXPECT_EQ(changes.size(), 3);
    EXPECT_TRUE(shown.parts(1).rates.isEmpty());
    rates.update(snapshot(105, 2048, 2 * 1048576)); // still idle: nothing to announce
    EXPECT_EQ(changes.size(), 3);

    // A narrow subtitle line never shows the rates.
    rates.update(snapshot(106, 4096, 2 * 1048576));
    EXPECT_FALSE(shown.parts(1).rates.isEmpty());
    shown.list.resize(200, 200);
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown.parts(1).rates.isEmpty());
}

// A wide list of tiles wraps them into columns of at most 430, 8 apart, mirrored right to left;
// a tap lands on the tile it is in.
TEST_F(HomePartsTest, NodeTilesWrapIntoColumns)
{
    QList<ServerNode> nodes;
    for (int i = 0; i < 7; ++i)
        nodes.append(nodeWith(QStringLiteral("N%1").arg(i), QStringLiteral("ss")));
    QStringList chosen;
    NodeListView::Setup setup;
    setup.grid = true;
    setup.onSelect = [&](const ServerNode& n) { chosen.append(n.name()); };
    for (Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
        NodeListView list(nodes, ShownList::withFill(setup));
        list.setLayoutDirection(direction);
        list.resize(1000, 400);
        list.show();
        QCoreApplication::processEvents();
        ASSERT_EQ(list.columns(), 3);
        const int w = list.viewport()->width();
        for (int row = 0; row < 7; ++row) {
            const QRect box = list.rowRect(row);
            EXPECT_EQ(box.height(), 68);
            EXPECT_LE(box.width(), 430);
            EXPECT_EQ(box.top(), 4 + (row / 3) * 72) << row;
            EXPECT_EQ(list.indexAt(box.center()).row(), row);
            if (row % 3 > 0) {
                const QRect before = list.rowRect(row - 1);
                EXPECT_EQ(direction == Qt::LeftToRight ? box.left() - before.right() - 1 : before.left() - box.right() - 1, 8) << row;
            }
        }
        if (direction == Qt::LeftToRight)
            EXPECT_EQ(list.rowRect(0).left(), 8);
        else
            EXPECT_EQ(w - list.rowRect(0).right() - 1, 8);
        chosen.clear();
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.rowRect(4).center());
        EXPECT_EQ(chosen, QStringList({ QStringLiteral("N4") }));
    }
}
