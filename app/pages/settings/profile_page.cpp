#include "app/pages/settings/profile_page.h"

#include "app/pages/settings/personal_theme_colors_panel.h"
#include "app/pages/settings/settings_rows.h"
#include "app/presenters/settings/profile_figures.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/breakpoints.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/section_card.h"
#include "app/shell/kit/state_panel.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/with_trace_id.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/theme/app_theme_controller.h"
#include "app/shell/theme/color_math.h"
#include "app/startup/friendly_network_error.h"
#include "app/storage/settings_service.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

constexpr int kWideColumn = 330;

ThemedLabel* chip(const QString& text, ColorRole color, QWidget* parent, const QString& key)
{
    auto* label = new ThemedLabel(text, color, 12, 600, parent);
    label->setObjectName(key);
    label->setContentsMargins(10, 3, 10, 3);
    return label;
}

// A chip whose frame and text take one colour.
QWidget* framedChip(const QString& text, ColorRole color, QWidget* parent, const QString& key)
{
    auto* box = new RoundedBox(parent);
    box->setRadius(10);
    box->setBorder(color, 1.0);
    box->setFill([color](const AppColors& c) { return colorWithOpacity(color(c), 0.10); });
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(chip(text, color, box, key));
    return box;
}

QWidget* figure(const QString& label, const QString& value, const QString& key, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(new ThemedLabel(label, role::of(&AppColors::textSecondary), 12, 400, box));
    auto* text = new ThemedLabel(value, role::of(&AppColors::textPrimary), 16, 700, box);
    text->setObjectName(key);
    column->addWidget(text);
    return box;
}

class UsageBar : public QWidget {
public:
    UsageBar(double fraction, QWidget* parent)
        : QWidget(parent)
        , m_fraction(fraction)
    {
        setObjectName(QStringLiteral("profile_usage_bar"));
        setFixedHeight(8);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppColors colors = AppColors::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(colorWithOpacity(colors.textMuted, 0.25)));
        painter.drawRoundedRect(rect(), 4, 4);
        QRectF filled = rect();
        filled.setWidth(rect().width() * m_fraction);
        if (layoutDirection() == Qt::RightToLeft)
            filled.moveRight(rect().right() + 1);
        painter.setBrush(QColor::fromRgba(colors.accent));
        if (filled.width() > 0)
            painter.drawRoundedRect(filled, 4, 4);
    }

private:
    double m_fraction;
};

} // namespace

ProfilePage::ProfilePage(
    Actions actions, ProfileSource* source, SettingsService* settings, QWidget* parent, const AppThemeController* theme)
    : QWidget(parent)
    , m_actions(std::move(actions))
    , m_source(source)
    , m_settings(settings)
    , m_theme(theme ? theme : &AppThemeController::instance())
{
    setObjectName(QStringLiteral("profile_page"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_wide = !isCompactWidth(this);
    m_shellHasSettings = !hasBottomNavigation(this);
    if (m_source)
        connect(m_source, &ProfileSource::changed, this, [this] { rebuild(); });
    if (m_settings)
        connect(m_settings, &SettingsService::changed, this, [this] { rebuild(); });
    rebuild();
    // After construction: the refresh reports to the shell, which may rebuild its tabs.
    const QPointer<ProfilePage> self(this);
    Clock::instance().singleShot(Duration(0), this, [self] {
        if (self)
            spawn(self->load(), QStringLiteral("profile load"));
    });
}

void ProfilePage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool wide = !isCompactWidth(this);
    const int padding = width() >= 900 ? 24 : 16;
    const bool shellHasSettings = !hasBottomNavigation(this);
    if (wide != m_wide || padding != m_padding || shellHasSettings != m_shellHasSettings) {
        m_wide = wide;
        m_shellHasSettings = shellHasSettings;
        rebuild();
    }
}

Future<void> ProfilePage::load()
{
    return toFuture(runLoad());
}

QCoro::Task<void> ProfilePage::runLoad()
{
    if (!m_source)
        co_return;
    const QPointer<ProfilePage> self(this);
    const int generation = ++m_generation;
    const bool quiet = m_source->snapshot().accountKnown;
    m_loading = !quiet;
    m_errorText.reset();
    rebuild();
    std::exception_ptr failure;
    try {
        Future<void> loaded = m_source->load();
        co_await loaded;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || generation != m_generation)
        co_return;
    if (failure && !quiet) {
        const AppLocalizations& l = AppLocalizations::of(this);
        const QString message
            = friendlyNetworkError(failure, NetworkErrorTexts { l.requestTimedOut(), l.networkErrorTryLater(), l.serverError() });
        m_errorText = withTraceId(failure, QStringLiteral("profile-load"), message, traceIdLabel());
    }
    m_loading = false;
    rebuild();
}

QWidget* ProfilePage::sectionTitle(const QString& text)
{
    auto* label = new ThemedLabel(text, role::of(&AppColors::textSecondary), 13, 600);
    label->setContentsMargins(4, 10, 4, 2);
    return label;
}

void ProfilePage::rebuild()
{
    const int scrollValue = m_scroll ? m_scroll->verticalScrollBar()->value() : 0;
    if (m_content) {
        m_layout->removeWidget(m_content);
        m_content->hide();
        m_content->deleteLater();
        m_content = nullptr;
    }
    const AppLocalizations& l = AppLocalizations::of(this);
    if (m_loading) {
        auto* holder = new QWidget(this);
        holder->setObjectName(QStringLiteral("profile_loading"));
        auto* center = new QVBoxLayout(holder);
        auto* ring = new ProgressRing(role::of(&AppColors::accent), 3.0, holder);
        ring->setFixedSize(36, 36);
        center->addWidget(ring, 0, Qt::AlignCenter);
        m_content = holder;
        m_layout->addWidget(holder);
        return;
    }
    if (m_errorText) {
        const QPointer<ProfilePage> self(this);
        StatePanel* panel = StatePanel::error(
            *m_errorText, l.retry(),
            [self] {
                if (self)
                    spawn(self->load(), QStringLiteral("profile retry"));
            },
            QStringLiteral("profile_retry_button"), this);
        panel->setObjectName(QStringLiteral("profile_error_state"));
        m_content = panel;
        m_layout->addWidget(panel);
        return;
    }

    const ProfileSnapshot s = m_source ? m_source->snapshot() : ProfileSnapshot {};
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("profile_scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* body = new QWidget;
    body->setAutoFillBackground(false);
    scroll->setWidget(body);
    const int padding = width() >= 900 ? 24 : 16;
    m_padding = padding;
    if (!m_wide) {
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(padding, padding, padding, padding);
        column->setSpacing(8);
        column->addWidget(buildSummary(s, true));
        column->addWidget(sectionTitle(l.accountManagement()));
        column->addWidget(buildAccountActions(s));
        column->addWidget(sectionTitle(l.helpAndSupport()));
        column->addWidget(buildHelpActions());
        column->addWidget(buildLogout());
        column->addSpacing(100);
        column->addStretch(1);
    } else {
        auto* row = new QHBoxLayout(body);
        row->setContentsMargins(padding, padding, padding, padding);
        row->setSpacing(16);
        auto* left = new QWidget(body);
        left->setFixedWidth(kWideColumn);
        auto* leftColumn = new QVBoxLayout(left);
        leftColumn->setContentsMargins(0, 0, 0, 0);
        leftColumn->setSpacing(8);
        leftColumn->addWidget(buildAccountCard(s));
        leftColumn->addWidget(sectionTitle(l.accountManagement()));
        leftColumn->addWidget(buildAccountActions(s));
        leftColumn->addWidget(buildLogout());
        leftColumn->addStretch(1);
        auto* right = new QWidget(body);
        auto* rightColumn = new QVBoxLayout(right);
        rightColumn->setContentsMargins(0, 0, 0, 0);
        rightColumn->setSpacing(8);
        rightColumn->addWidget(buildSummary(s, false));
        rightColumn->addWidget(sectionTitle(l.helpAndSupport()));
        rightColumn->addWidget(buildHelpActions());
        rightColumn->addStretch(1);
        row->addWidget(left, 0, Qt::AlignTop);
        row->addWidget(right, 1);
    }
    m_scroll = scroll;
    m_content = scroll;
    m_layout->addWidget(scroll);
    scroll->verticalScrollBar()->setValue(scrollValue);
}

QWidget* ProfilePage::buildAccountCard(const ProfileSnapshot& s)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    column->addWidget(new IconView(0xE7FD, 40, role::of(&AppColors::accent), body), 0, Qt::AlignLeading);
    auto* name = new ThemedLabel(s.email.value_or(QStringLiteral("\u2014")), role::of(&AppColors::textPrimary), 16, 700, body);
    name->setObjectName(QStringLiteral("profile_account_name"));
    name->setWordWrap(true);
    name->setMaximumHeight(name->fontMetrics().lineSpacing() * 2 + 2);
    column->addWidget(name);
    auto* balance = new ThemedLabel(l.balanceLabel() + QStringLiteral(": \u00a5") + profileBalanceAmount(s.balance),
        role::of(&AppColors::textSecondary), 13, 400, body);
    balance->setObjectName(QStringLiteral("profile_balance"));
    column->addWidget(balance);
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    chips->addWidget(
        framedChip(s.planName.value_or(QStringLiteral("VIP")), role::of(&AppColors::accent), body, QStringLiteral("profile_plan_chip")));
    const ColorRole statusColor = s.noPlan ? role::of(&AppColors::warning)
        : s.planActive                     ? role::of(&AppColors::success)
                                           : role::of(&AppColors::danger);
    const QString status = s.noPlan ? l.noSubscription() : s.planActive ? l.active() : l.expired();
    chips->addWidget(framedChip(status, statusColor, body, QStringLiteral("profile_status_chip")));
    chips->addStretch(1);
    column->addLayout(chips);
    return new SectionCard(body, QMargins(0, 0, 0, 0), QStringLiteral("profile_account_card"));
}

QWidget* ProfilePage::buildSummary(const ProfileSnapshot& s, bool withHeader)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    if (withHeader) {
        auto* header = new QHBoxLayout;
        header->setSpacing(12);
        header->addWidget(new IconView(0xE7FD, 36, role::of(&AppColors::accent), body));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* name = new ThemedLabel(s.email.value_or(QStringLiteral("\u2014")), role::of(&AppColors::textPrimary), 15, 700, body);
        name->setObjectName(QStringLiteral("profile_account_name"));
        texts->addWidget(name);
        auto* chips = new QHBoxLayout;
        chips->setSpacing(6);
        chips->addWidget(framedChip(
            s.planName.value_or(QStringLiteral("VIP")), role::of(&AppColors::textSecondary), body, QStringLiteral("profile_plan_chip")));
        const ColorRole statusColor = s.noPlan ? role::of(&AppColors::warning)
            : s.planActive                     ? role::of(&AppColors::success)
                                               : role::of(&AppColors::danger);
        chips->addWidget(framedChip(s.noPlan ? l.noSubscription()
                : s.planActive               ? l.active()
                                             : l.expired(),
            statusColor, body, QStringLiteral("profile_status_chip")));
        chips->addStretch(1);
        texts->addLayout(chips);
        auto* balance = new ThemedLabel(l.balanceLabel() + QStringLiteral(": \u00a5") + profileBalanceAmount(s.balance),
            role::of(&AppColors::textSecondary), 13, 400, body);
        balance->setObjectName(QStringLiteral("profile_balance"));
        texts->addWidget(balance);
        header->addLayout(texts, 1);
        column->addLayout(header);
    }
    const QString expiry = s.noPlan ? l.noSubscription() : s.expiryText.value_or(l.permanent());
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    QWidget* figures[] = {
        figure(l.usedTraffic(), formatTrafficGiB(s.usedGiB), QStringLiteral("profile_used_traffic"), body),
        figure(l.totalTraffic(), formatTrafficGiB(s.totalGiB), QStringLiteral("profile_total_traffic"), body),
        figure(l.expireDate(), expiry, QStringLiteral("profile_expiry"), body),
        figure(l.bandwidthLimit(), l.speedUnlimited(), QStringLiteral("profile_bandwidth"), body),
    };
    for (int i = 0; i < 4; ++i) {
        if (withHeader)
            grid->addWidget(figures[i], i / 2, i % 2);
        else
            grid->addWidget(figures[i], 0, i);
    }
    column->addLayout(grid);
    auto* usage = new QHBoxLayout;
    usage->addWidget(new ThemedLabel(l.trafficUsage(), role::of(&AppColors::textSecondary), 12, 400, body));
    usage->addStretch(1);
    auto* percent = new ThemedLabel(trafficUsagePercent(s.usedGiB, s.totalGiB), role::of(&AppColors::textPrimary), 12, 600, body);
    percent->setObjectName(QStringLiteral("profile_usage_percent"));
    usage->addWidget(percent);
    column->addLayout(usage);
    column->addWidget(new UsageBar(trafficUsageFraction(s.usedGiB, s.totalGiB), body));
    return new SectionCard(body, QMargins(0, 0, 0, 0), QStringLiteral("profile_user_summary"));
}

QWidget* ProfilePage::buildAccountActions(const ProfileSnapshot& s)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QString devices = s.unlimitedDevices
        ? l.onlineCount(s.deviceCount)
        // Isolated left to right: "2 / 5" must not read "5 / 2" in Arabic.
        : QChar(0x2066) + QString::number(s.deviceCount) + QStringLiteral(" / ") + QString::number(s.deviceLimit) + QChar(0x2069);
    column->addWidget(
        new SettingsNavRow(QStringLiteral("profile_devices"), 0xE1B1, l.deviceManagement(), devices, m_actions.openDevices, body));
    column->addWidget(
        new SettingsNavRow(QStringLiteral("profile_order_history"), 0xE8B0, l.orderHistory(), QString(), m_actions.openOrders, body));
    if (m_actions.changePassword)
        column->addWidget(new SettingsNavRow(
            QStringLiteral("profile_change_password"), 0xE897, l.resetPassword(), QString(), m_actions.changePassword, body));
    // The way to the Settings tab wherever the shell's navigation has none (its bottom bar).
    if (!m_shellHasSettings)
        column->addWidget(new SettingsNavRow(
            QStringLiteral("profile_network_settings"), 0xE8D4, l.connectionMode(), QString(), m_actions.openNetworkSettings, body));
    if (m_actions.openBundleRuntime)
        column->addWidget(new SettingsNavRow(
            QStringLiteral("profile_bundle_runtime"), 0xF36E, l.bundleRuntimeDetailsEntry(), QString(), m_actions.openBundleRuntime, body));

    // The theme row: dark, system, light.
    const AppThemeMode current = m_settings ? m_settings->themeMode() : AppThemeMode::dark;
    auto* theme = new QWidget(body);
    theme->setObjectName(QStringLiteral("profile_theme_row"));
    auto* row = new QHBoxLayout(theme);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    const char32_t leading = current == AppThemeMode::light ? 0xE518 : current == AppThemeMode::dark ? 0xE51C : 0xE1AB;
    auto* icon = new IconView(leading, 20, role::of(&AppColors::accent), theme);
    icon->setObjectName(QStringLiteral("profile_theme_leading_icon"));
    row->addWidget(icon);
    row->addWidget(new ThemedLabel(l.theme(), role::of(&AppColors::textPrimary), 14, 600, theme), 1);
    struct ModeButton {
        AppThemeMode mode;
        char32_t icon;
        const char* key;
    };
    const ModeButton modes[] = {
        { AppThemeMode::dark, 0xE51C, "profile_theme_dark" },
        { AppThemeMode::system, 0xE1AB, "profile_theme_system" },
        { AppThemeMode::light, 0xE518, "profile_theme_light" },
    };
    SettingsService* settings = m_settings;
    for (const ModeButton& mode : modes) {
        const bool selected = mode.mode == current;
        auto* box = new RoundedBox;
        box->setRadius(8);
        box->setFill(
            selected ? ColorRole([](const AppColors& c) { return colorWithOpacity(c.accent, 0.16); }) : role::of(&AppColors::surface));
        box->setBorder(selected ? role::of(&AppColors::accent) : role::of(&AppColors::border), selected ? 1.5 : 1.0);
        auto* glyphLayout = new QHBoxLayout(box);
        glyphLayout->setContentsMargins(6, 4, 6, 4);
        glyphLayout->addWidget(
            new IconView(mode.icon, 18, selected ? role::of(&AppColors::accent) : role::of(&AppColors::textSecondary), box));
        TapSurface::Options options;
        const AppThemeMode target = mode.mode;
        options.onTap = [settings, target] {
            if (settings)
                spawn(settings->setThemeMode(target), QStringLiteral("theme mode"));
        };
        options.semanticLabel = selected ? l.profileSelectedTheme() : l.profileSelectTheme();
        auto* button = new TapSurface(box, options, theme);
        button->setObjectName(QLatin1String(mode.key));
        button->setProperty("profile_selected_theme_mode", selected);
        row->addWidget(button);
    }
    // The personal colours: a swatch in the accent colour in effect.
    auto* swatch = new RoundedBox;
    swatch->setRadius(9);
    swatch->setFill(role::of(&AppColors::accent));
    swatch->setBorder(role::of(&AppColors::border), 1.0);
    swatch->setFixedSize(18, 18);
    auto* swatchHolder = new QWidget;
    auto* swatchLayout = new QHBoxLayout(swatchHolder);
    swatchLayout->setContentsMargins(6, 5, 6, 5);
    swatchLayout->addWidget(swatch);
    TapSurface::Options colorOptions;
    const QPointer<ProfilePage> self(this);
    colorOptions.onTap = [self] {
        if (self)
            self->openPersonalColors();
    };
    colorOptions.semanticLabel = l.profilePersonalColor();
    auto* colors = new TapSurface(swatchHolder, colorOptions, theme);
    colors->setObjectName(QStringLiteral("profile_personal_color_button"));
    colors->setToolTip(l.profilePersonalColor());
    row->addWidget(colors);
    column->addWidget(theme);
    return new SectionCard(body, QMargins(4, 4, 4, 4), QStringLiteral("profile_account_actions"));
}

void ProfilePage::openPersonalColors()
{
    if (m_settings && m_theme)
        spawn(PersonalThemeColorsPanel::open(this, *m_settings, *m_theme), QStringLiteral("personal colours"));
}

QWidget* ProfilePage::buildHelpActions()
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (m_actions.openCustomerService)
        column->addWidget(new SettingsNavRow(
            QStringLiteral("profile_customer_service"), 0xE0B0, l.customerService(), QString(), m_actions.openCustomerService, body));
    if (m_actions.openHelp)
        column->addWidget(new SettingsNavRow(QStringLiteral("profile_help"), 0xE887, l.helpCenter(), QString(), m_actions.openHelp, body));
    if (m_actions.openTerms)
        column->addWidget(
            new SettingsNavRow(QStringLiteral("profile_terms"), 0xE873, l.termsOfService(), QString(), m_actions.openTerms, body));
    if (m_actions.openPrivacy)
        column->addWidget(
            new SettingsNavRow(QStringLiteral("profile_privacy"), 0xE8E8, l.privacyPolicy(), QString(), m_actions.openPrivacy, body));
    const QString version = m_source ? m_source->appVersion() : QString();
    column->addWidget(new SettingsNavRow(QStringLiteral("profile_check_updates"), 0xE923, l.checkForUpdates(),
        QStringLiteral("v") + version, m_actions.checkForUpdates, body));
    auto* core = new SettingsNavRow(QStringLiteral("profile_core_version"), 0xE322, l.profileCore(),
        m_source ? m_source->coreVersionText() : QStringLiteral("--"), {}, body);
    core->setTrailingIcon(0);
    column->addWidget(core);
    return new SectionCard(body, QMargins(4, 4, 4, 4), QStringLiteral("profile_support_actions"));
}

QWidget* ProfilePage::buildLogout()
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* inner = new QWidget;
    auto* row = new QHBoxLayout(inner);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    row->addStretch(1);
    row->addWidget(new IconView(0xE879, 20, role::of(&AppColors::danger), inner));
    row->addWidget(new ThemedLabel(l.logout(), role::of(&AppColors::danger), 14, 600, inner));
    row->addStretch(1);
    TapSurface::Options options;
    options.onTap = m_actions.logout;
    options.semanticLabel = l.logout();
    options.cornerRadius = 16;
    auto* surface = new TapSurface(inner, options);
    surface->setObjectName(QStringLiteral("profile_logout"));
    return new SectionCard(surface, QMargins(0, 0, 0, 0), QStringLiteral("profile_logout_button"));
}
