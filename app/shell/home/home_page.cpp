#include "app/shell/home/home_page.h"

#include "app/core/cored_traffic_rate.h"
#include "app/egress/screens/entry_network_panel.h"
#include "app/presenters/branding_source.h"
#include "app/shell/home/brand_mark.h"
#include "app/shell/home/connect_button.h"
#include "app/shell/home/home_connection_metrics.h"
#include "app/shell/home/home_selected_route_card.h"
#include "app/shell/home/home_traffic_usage_rows.h"
#include "app/shell/home/node_picker.h"
#include "app/shell/home/retire_widget.h"
#include "app/shell/home/route_mode_selector.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/breakpoints.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/motion.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/shell/theme/clock_animation.h"
#include "app/shell/theme/theme_scope.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
enum class DotTone { warning, info, success, danger, muted };

DotTone dotToneFor(const HomeConnectionState& c)
{
    if (c.disconnecting)
        return c.cleanupPending ? DotTone::warning : DotTone::info;
    if (c.connected)
        return DotTone::success;
    if (c.connecting)
        return DotTone::info;
    if (c.failed)
        return DotTone::danger;
    return DotTone::muted;
}

QRgb toneColor(DotTone tone, const AppColors& c)
{
    switch (tone) {
    case DotTone::warning:
        return c.warning;
    case DotTone::info:
        return c.info;
    case DotTone::success:
        return c.success;
    case DotTone::danger:
        return c.danger;
    case DotTone::muted:
        break;
    }
    return c.textMuted;
}

// The 8 x 8 status dot; its colour moves from the previous state's over 150 ms.
class StatusDot : public QWidget {
public:
    StatusDot(DotTone from, DotTone to, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_from(from)
        , m_to(to)
        , m_animation(new ClockAnimation(animationDuration(this, Duration(150)), this))
    {
        setObjectName(QStringLiteral("home_connection_status"));
        setFixedSize(8, 8);
        connect(m_animation, &ClockAnimation::valueChanged, this, qOverload<>(&QWidget::update));
        connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
        if (from == to)
            m_animation->jumpToEnd();
        else
            m_animation->forward();
    }
    QRgb color() const
    {
        const AppColors c = AppColors::of(this);
        return lerpColor(toneColor(m_from, c), toneColor(m_to, c), m_animation->value());
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(color()));
        p.drawEllipse(QRectF(rect()));
    }

private:
    DotTone m_from, m_to;
    ClockAnimation* m_animation;
};

QString normalizedEllipsis(QString text)
{
    return text.replace(QStringLiteral("..."), QStringLiteral("…"));
}

// A widget that does not take part in layouts while it is hidden.
void setRoom(QWidget* widget)
{
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(false);
    widget->setSizePolicy(policy);
}
} // namespace

HomePage::HomePage(HomePageInputs inputs, Neighbours neighbours, QWidget* parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
    , m_n(std::move(neighbours))
{
    setObjectName(QStringLiteral("home_page"));
    if (!m_n.branding)
        m_n.branding = &BrandingSource::instance();
    if (!m_n.trafficRate)
        m_n.trafficRate = &CoredTrafficRate::instance();
    if (!m_n.latencyFactor)
        m_n.latencyFactor = serviceLatencyFactor;
    m_searchText = m_inputs.nodes.searchQuery;
    m_lastDotStatus = canvasStatus(m_inputs.connection);
    m_root = new QVBoxLayout(this);
    m_root->setContentsMargins(0, 0, 0, 0);
    m_layout = HomeLayout::forSize(width(), height(), brandingCompact());
    connect(m_n.branding, &BrandingSource::configApplied, this, [this] { rebuild(); });
    rebuild();
}

HomePage::~HomePage()
{
    // The timers hold callbacks into this page.
    m_searchReport.cancel();
    m_pickerRefresh.cancel();
}

bool HomePage::brandingCompact() const
{
    const ThemeBrandingPtr branding = m_n.branding->loadedBranding();
    return branding && branding->homeLayout == QLatin1String("compact");
}

QString HomePage::displayName() const
{
    const ThemeBrandingPtr branding = m_n.branding->loadedBranding();
    if (!branding || branding->appName.isEmpty())
        return QStringLiteral("velmora");
    return branding->appName;
}

HomePage::Status HomePage::canvasStatus(const HomeConnectionState& c)
{
    if (c.disconnecting)
        return Status::disconnecting;
    if (c.connecting)
        return Status::connecting;
    if (c.connected)
        return Status::connected;
    if (c.failed)
        return Status::failed;
    return Status::idle;
}

namespace {
QString titleFor(HomePage::Status status)
{
    const AppLocalizations& t = AppLocalizations::of(nullptr);
    switch (status) {
    case HomePage::Status::disconnecting:
        return t.disconnecting() + QStringLiteral("…");
    case HomePage::Status::connecting:
        return t.connecting();
    case HomePage::Status::connected:
        return t.connected();
    case HomePage::Status::failed:
        return t.connectionFailed();
    case HomePage::Status::idle:
        break;
    }
    return t.disconnected();
}
} // namespace

QString HomePage::canvasStatusTitle(const HomeConnectionState& c)
{
    return titleFor(canvasStatus(c));
}

QString HomePage::headerStatusTitle(const HomeConnectionState& c)
{
    if (c.disconnecting)
        return titleFor(Status::disconnecting);
    if (c.connected)
        return titleFor(Status::connected);
    if (c.connecting)
        return titleFor(Status::connecting);
    if (c.failed)
        return titleFor(Status::failed);
    return titleFor(Status::idle);
}

QString HomePage::shownStatusMessage(const HomeConnectionState& c)
{
    const QString message = c.statusMessage.trimmed();
    if (message.isEmpty() || c.connected)
        return QString();
    if (normalizedEllipsis(message) == normalizedEllipsis(canvasStatusTitle(c)))
        return QString();
    return message;
}

void HomePage::setInputs(HomePageInputs inputs)
{
    m_inputs = std::move(inputs);
    // Typing in the search field wins over a query still on its way from the shell.
    if (!m_searchReport.isActive() && m_searchText != m_inputs.nodes.searchQuery) {
        m_searchText = m_inputs.nodes.searchQuery;
        emit searchTextReset(m_searchText);
    }
    if (m_pickerOpen && !m_pickerRefreshScheduled) {
        m_pickerRefreshScheduled = true;
        // After the next frame: several input changes within one frame give one refresh.
        m_pickerRefresh = Clock::instance().singleShot(Duration(0), this, [this] {
            m_pickerRefreshScheduled = false;
            if (isVisible() && m_pickerOpen)
                emit pickerRevisionChanged(++m_pickerRevision);
        });
    }
    rebuild();
}

void HomePage::setTraffic(const LiveTrafficSample& sample)
{
    m_traffic = sample;
    if (m_metrics)
        m_metrics->setSample(sample);
}

void HomePage::setNodeListRevision(int revision)
{
    if (revision == m_nodeListRevision)
        return;
    m_nodeListRevision = revision;
    emit nodeListRevisionChanged(revision);
}

void HomePage::editSearchText(const QString& text)
{
    m_searchText = text;
    m_searchReport.cancel();
    m_searchReport = Clock::instance().singleShot(kSearchDebounce, this, [this] {
        if (m_inputs.actions.setSearchQuery)
            m_inputs.actions.setSearchQuery(m_searchText);
    });
}

void HomePage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const HomeLayout layout = HomeLayout::forSize(event->size().width(), event->size().height(), brandingCompact());
    if (layout != m_layout)
        rebuild();
}

void HomePage::rebuild()
{
    m_layout = HomeLayout::forSize(width(), height(), brandingCompact());
    if (m_content) {
        // A control of the old content may be the one whose tap led here.
        m_root->removeWidget(m_content);
        retireWidget(m_content);
    }
    m_connectButton = nullptr;
    m_metrics = nullptr;
    m_entryNetwork = nullptr;

    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("home_content"));
    auto* outer = new QHBoxLayout(m_content);
    outer->setContentsMargins(m_layout.pageInsets());
    auto* column = new QWidget;
    column->setMaximumWidth(m_layout.contentMaxWidth());
    outer->addWidget(column, 1);
    auto* rows = new QVBoxLayout(column);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    rows->addWidget(buildHeader());

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("home_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    auto* body = new QWidget;
    body->setAutoFillBackground(false);
    auto* bodyRows = new QVBoxLayout(body);
    bodyRows->setContentsMargins(0, 0, 0, 0);
    bodyRows->setSpacing(0);
    if (m_layout.mobileArrangement) {
        bodyRows->addSpacing(m_layout.mobileTopGap());
        bodyRows->addWidget(buildCanvas());
        bodyRows->addStretch(1);
    } else {
        bodyRows->addStretch(1);
        bodyRows->addWidget(buildCanvas());
        bodyRows->addStretch(1);
    }
    scroll->setWidget(body);
    // setWidget turns the fill on; the page's glow has to show through the body.
    body->setAutoFillBackground(false);
    rows->addWidget(scroll, 1);
    m_root->addWidget(m_content);
    m_lastDotStatus = canvasStatus(m_inputs.connection);
    m_cleanupShown = m_inputs.connection.cleanupPending;
}

QWidget* HomePage::buildHeader()
{
    const AppLocalizations& t = AppLocalizations::of(this);
    const ThemeBrandingPtr branding = m_n.branding->loadedBranding();
    const std::optional<QString> logo = branding ? branding->logoUrl : std::nullopt;
    const QString name = displayName();
    auto* header = new QWidget;
    header->setFixedHeight(52);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (m_layout.mobileArrangement) {
        auto* mark = new BrandMark(30, 9, 17, logo, name);
        auto* markKey = new QWidget;
        markKey->setObjectName(QStringLiteral("mobile_home_brand"));
        auto* markLayout = new QHBoxLayout(markKey);
        markLayout->setContentsMargins(0, 0, 0, 0);
        markLayout->addWidget(mark);
        row->addWidget(markKey);
        row->addSpacing(10);
        auto* title = new ThemedLabel(name, role::of(&AppColors::textPrimary), 16, 600);
        title->setObjectName(QStringLiteral("home_display_name"));
        title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(title, 1);
        TapSurface::Options options;
        options.onTap = [this] {
            if (m_inputs.openHistory)
                m_inputs.openHistory();
        };
        options.cornerRadius = 12;
        options.minimumSize = 48;
        options.semanticLabel = t.connectionHistory();
        auto* icon = new IconView(AppIcon::history, 20, role::of(&AppColors::textSecondary));
        icon->setFixedSize(48, 48);
        auto* history = new TapSurface(icon, std::move(options));
        history->setObjectName(QStringLiteral("mobile_home_history"));
        history->setFixedSize(48, 48);
        row->addWidget(history);
        return header;
    }
    header->setObjectName(QStringLiteral("sidebar_brand"));
    auto* status = new QWidget;
    status->setObjectName(QStringLiteral("sidebar_service_status"));
    status->setAccessibleName(
        name + QStringLiteral(". ") + t.serviceStatus() + QStringLiteral(": ") + headerStatusTitle(m_inputs.connection));
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(12);
    statusRow->addWidget(new BrandMark(32, 16, 19, logo, name));
    auto* title = new ThemedLabel(name, role::of(&AppColors::textPrimary), 20, 700);
    title->setObjectName(QStringLiteral("home_display_name"));
    QFont font = title->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, -0.35);
    title->setFont(font);
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusRow->addWidget(title, 1);
    row->addWidget(status, 1);
    return header;
}

QWidget* HomePage::buildCanvas()
{
    auto* canvas = new QWidget;
    canvas->setObjectName(QStringLiteral("home_connection_canvas"));
    const QMargins insets = m_layout.canvasInsets();
    if (m_layout.twoColumn) {
        auto* row = new QHBoxLayout(canvas);
        row->setContentsMargins(insets);
        row->setSpacing(m_layout.partGap());
        row->addWidget(buildLeftPart(), 5, Qt::AlignVCenter);
        row->addWidget(buildRightPart(), 4, Qt::AlignTop);
    } else {
        auto* column = new QVBoxLayout(canvas);
        column->setContentsMargins(insets);
        column->setSpacing(m_layout.partGap());
        column->addWidget(buildLeftPart());
        column->addWidget(buildRightPart());
    }
    return canvas;
}

QWidget* HomePage::buildLeftPart()
{
    const AppLocalizations& t = AppLocalizations::of(this);
    const HomeConnectionState& c = m_inputs.connection;
    auto* left = new QWidget;
    left->setObjectName(QStringLiteral("home_status_part"));
    auto* column = new QVBoxLayout(left);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* statusLine = new QHBoxLayout;
    statusLine->setSpacing(9);
    HomeConnectionState previous;
    switch (m_lastDotStatus) {
    case Status::disconnecting:
        previous.disconnecting = true;
        previous.cleanupPending = m_cleanupShown;
        break;
    case Status::connecting:
        previous.connecting = true;
        break;
    case Status::connected:
        previous.connected = true;
        break;
    case Status::failed:
        previous.failed = true;
        break;
    case Status::idle:
        break;
    }
    statusLine->addWidget(new StatusDot(dotToneFor(previous), dotToneFor(c)));
    auto* statusLabel = new ThemedLabel(t.connectionStatus(), role::of(&AppColors::textMuted), 14, 500);
    statusLabel->setObjectName(QStringLiteral("home_connection_status_label"));
    statusLine->addWidget(statusLabel);
    statusLine->addStretch(1);
    column->addLayout(statusLine);
    column->addSpacing(8);

    auto* title = new ThemedLabel(
        canvasStatusTitle(c), c.failed ? role::of(&AppColors::danger) : role::of(&AppColors::textPrimary), m_layout.titleSize(), 600);
    title->setObjectName(QStringLiteral("home_status_title"));
    QFont font = title->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, m_layout.titleLetterSpacing());
    title->setFont(font);
    column->addWidget(title);

    const QString message = shownStatusMessage(c);
    if (!message.isEmpty()) {
        column->addSpacing(6);
        auto* text = new ThemedLabel(message, c.failed ? role::of(&AppColors::danger) : role::of(&AppColors::textSecondary), 14);
        text->setObjectName(QStringLiteral("home_status_message"));
        text->setWordWrap(true);
        text->setMaximumWidth(320);
        text->setMaximumHeight(text->fontMetrics().lineSpacing() * 2);
        column->addWidget(text);
    }
    column->addSpacing(m_layout.twoColumn ? 28 : 24);

    ConnectButton::Inputs button;
    button.connected = c.connected;
    button.connecting = c.connecting;
    button.disconnecting = c.disconnecting;
    button.onPressed = [this] {
        if (m_inputs.actions.toggleConnection)
            m_inputs.actions.toggleConnection();
    };
    button.retryFlag = c.cleanupPending && !c.disconnectWaitRunning;
    button.scale = m_layout.connectButtonScale();
    button.desktop = m_n.desktop;
    m_connectButton = new ConnectButton(std::move(button));
    auto* key = new QWidget;
    key->setObjectName(QStringLiteral("home_connect_button"));
    auto* keyLayout = new QHBoxLayout(key);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyLayout->addWidget(m_connectButton, 0, Qt::AlignLeft);
    keyLayout->addStretch(1);
    column->addWidget(key);
    return left;
}

QWidget* HomePage::buildRightPart()
{
    auto* right = new QWidget;
    right->setObjectName(QStringLiteral("home_route_part"));
    right->setMaximumWidth(m_layout.rightPartMaxWidth());
    auto* column = new QVBoxLayout(right);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addWidget(new HomeSelectedRouteCard(
        m_inputs.nodes.selectedNode, m_n.latencyFactor, [this] { openNodePicker(); }, m_n.desktop));
    column->addSpacing(8);
    column->addWidget(new RouteModeSelector(m_inputs.nodes.routeMode, m_inputs.nodes.ruleModeAvailable, [this](RouteMode mode) {
        if (m_inputs.actions.setRouteMode)
            m_inputs.actions.setRouteMode(mode);
    }));
    if (m_inputs.openRoutingRules) {
        column->addSpacing(6);
        auto* face = new RoundedBox;
        face->setFill(role::atPercent(&AppColors::accent, 5.5));
        face->setBorder(role::atPercent(&AppColors::accent, 14));
        face->setRadius(12);
        face->setFixedHeight(48);
        const ColorRole ink = [](const AppColors& c) { return c.onAccentTint(0.055, c.background); };
        auto* row = new QHBoxLayout(face);
        row->setContentsMargins(14, 0, 14, 0);
        row->setSpacing(0);
        row->addWidget(new IconView(AppIcon::routingRules, 18, ink));
        row->addSpacing(10);
        auto* text = new ThemedLabel(AppLocalizations::of(this).manageRoutingRules(), ink, 14, 600);
        text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(text, 1);
        row->addWidget(new IconView(AppIcon::chevronRight, 20, ink));
        TapSurface::Options options;
        options.onTap = [this] {
            if (m_inputs.openRoutingRules && *m_inputs.openRoutingRules)
                (*m_inputs.openRoutingRules)();
        };
        options.cornerRadius = 12;
        auto* button = new TapSurface(face, std::move(options));
        button->setObjectName(QStringLiteral("home_manage_routing_rules"));
        column->addWidget(button);
    }
    const bool connected = m_inputs.connection.connected;
    if (m_layout.twoColumn || connected) {
        column->addSpacing(16);
        m_metrics = new HomeConnectionMetrics(m_layout.twoColumn, connected);
        m_metrics->setSample(m_traffic);
        column->addWidget(m_metrics);
    }
    auto* usage = new HomeTrafficUsageRows(m_inputs.subscription);
    setRoom(usage);
    column->addWidget(usage);
    // Hidden until the entry pool has a hint or a recheck outcome; its gap goes with it.
    m_entryNetwork = new EntryNetworkPanel(true, right, m_n.entryPool);
    m_entryNetwork->setTopGap(16);
    setRoom(m_entryNetwork);
    column->addWidget(m_entryNetwork);
    column->addStretch(1);
    return right;
}

NodePicker* HomePage::picker() const
{
    return m_picker;
}

void HomePage::openNodePicker()
{
    if (m_pickerOpen)
        return;
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
    Navigator* navigator = Navigator::of(this);
    if (!navigator)
        return; // nothing to show it in: the picker stays closed
    const NodePicker::Form form = NodePicker::formForWindowWidth(windowWidthOf(this));
    auto* picker = new NodePicker(this, form);
    m_picker = picker;
    ModalRoute* route = nullptr;
    if (form == NodePicker::Form::sheet) {
        route = new ModalRoute(picker, ModalRoute::kDialogBarrier, true, [](const QRect& area, QWidget*) {
            const int height = int(area.height() * 0.9);
            return QRect(area.left() + 10, area.bottom() - 8 - height + 1, area.width() - 20, height);
        });
    } else {
        // Black at 42 %.
        route = new ModalRoute(picker, 0x6B000000, true, [](const QRect& area, QWidget*) {
            const int width = std::min(420, area.width() - 32);
            return QRect(area.right() - 16 - width + 1, area.top() + 96, width, std::max(0, area.height() - 96 - 16));
        });
        route->setAccessibleName(AppLocalizations::of(this).selectNode());
    }
    picker->setRoute(route);
    m_pickerOpen = true;
    const QPointer<HomePage> guard(this);
    connect(route, &ModalRoute::closed, this, [guard] {
        if (!guard)
            return;
        guard->m_pickerOpen = false;
        guard->m_picker = nullptr;
    });
    navigator->pushModal(route);
    if (form == NodePicker::Form::sidePanel && !prefersReducedMotion(this)) {
        // Slides in from 8 % of its width to the right while fading in.
        auto* entrance = new ClockAnimation(Duration(250), picker);
        entrance->setCurve(motion::easeOutCubic());
        const QPointer<NodePicker> panel(picker);
        const QPoint home = picker->pos();
        auto* fade = new QGraphicsOpacityEffect(picker);
        fade->setOpacity(0);
        picker->setGraphicsEffect(fade);
        connect(entrance, &ClockAnimation::valueChanged, picker, [panel, home, fade](double t) {
            if (!panel)
                return;
            panel->move(home.x() + int((1.0 - t) * 0.08 * panel->width()), home.y());
            fade->setOpacity(t);
        });
        connect(entrance, &ClockAnimation::finished, picker, [panel] {
            if (panel)
                panel->setGraphicsEffect(nullptr);
        });
        entrance->forward();
    }
}
