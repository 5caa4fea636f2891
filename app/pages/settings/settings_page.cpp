#include "app/pages/settings/settings_page.h"

#include "app/core/outbound_chain_capability.h"
#include "app/egress/own_sources/user_subscription_service.h"
#include "app/pages/settings/custom_dns_dialog.h"
#include "app/pages/settings/lan_exposure_dialog.h"
#include "app/pages/settings/local_proxy_ports_dialog.h"
#include "app/pages/settings/settings_rows.h"
#include "app/pages/settings/tunnel_mode_selector.h"
#include "app/presenters/core_state_source.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/section_card.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/language_names.h"
#include "app/shell/theme/color_math.h"
#include "app/storage/settings_keys.h"
#include "app/storage/settings_service.h"
#include "app/system_net/tun/tun_in_place_switch.h"

#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

struct LanguageOption {
    const char* code;
    QString label;
};

QList<LanguageOption> languageOptions(const QWidget* context)
{
    // Each language by its own name, the same in every locale.
    return {
        { "auto", AppLocalizations::of(context).languageAuto() },
        { "en", languageOwnName(QStringLiteral("en")) },
        { "zh", languageOwnName(QStringLiteral("zh")) },
        { "zh_TW", languageOwnName(QStringLiteral("zh_TW")) },
        { "ar", languageOwnName(QStringLiteral("ar")) },
    };
}

QWidget* cardOf(QWidget* body, const QString& key, QWidget* parent)
{
    auto* card = new SectionCard(body, QMargins(4, 4, 4, 4), key, parent);
    return card;
}

// A column of rows as one card body.
QWidget* rowColumn(const QList<QWidget*>& rows)
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (QWidget* row : rows)
        column->addWidget(row);
    return body;
}

} // namespace

SettingsPage::SettingsPage(Inputs inputs, Neighbours neighbours, QWidget* parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
    , m_n(std::move(neighbours))
{
    setObjectName(QStringLiteral("settings_page"));
    SettingsService& settings = *m_n.settings;
    m_tunnelMode = settings.tunnelMode();
    m_allowIntranetDns = settings.allowIntranetDns();
    m_language = m_inputs.language;
    m_notifications = m_inputs.notifications;
    m_autoConnect = m_inputs.autoConnect;
    m_killSwitch = m_inputs.killSwitch;
    build();
    const QPointer<SettingsPage> self(this);
    m_listenerId = settings.addListener([self] {
        if (self)
            self->onSettingsChanged();
    });
    if (m_n.core)
        setCoreSource(m_n.core);
    // The capability query reaches into the core; the page draws first.
    Clock::instance().singleShot(Duration(0), this, [self] {
        if (self)
            self->loadCapabilities();
    });
}

void SettingsPage::setCoreSource(CoreStateSource* core)
{
    m_n.core = core;
    connect(core, &CoreStateSource::runningChanged, this, [this] { updateStatusCard(); });
    updateStatusCard();
}

SettingsPage::~SettingsPage()
{
    m_n.settings->removeListener(m_listenerId);
}

void SettingsPage::build()
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("settings_scroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    m_scroll->setWidget(content);
    outer->addWidget(m_scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 16, 24, 32);
    column->setSpacing(8);
    const QPointer<SettingsPage> self(this);

    // 1. Connection mode.
    column->addWidget(settingsSectionHeading(l.connectionMode(), content));
    m_selector = new TunnelModeSelector(m_tunnelMode, [self](TunnelMode mode) {
        if (!self)
            return;
        self->m_tunnelMode = mode;
        if (self->m_inputs.onTunnelModeChanged)
            spawn(self->m_inputs.onTunnelModeChanged(mode), QStringLiteral("tunnel mode change"));
    });
    auto* modes = new QWidget(content);
    modes->setObjectName(QStringLiteral("settings_connection_modes"));
    auto* modesLayout = new QVBoxLayout(modes);
    modesLayout->setContentsMargins(0, 0, 0, 0);
    modesLayout->addWidget(m_selector);
    m_selector->setParent(modes);
    column->addWidget(modes);

    // 2. Language.
    column->addWidget(settingsSectionHeading(l.settingsPreferences(), content));
    column->addWidget(cardOf(buildLanguageChips(), QStringLiteral("settings_language"), content));

    // 3. Behaviour switches.
    column->addWidget(settingsSectionHeading(l.settings(), content));
    m_autoConnectRow = new SettingsSwitchRow(
        QStringLiteral("settings_toggle_auto_connect"), 0xE8AC, l.settingsAutoConnect(), l.settingsAutoConnectHint());
    m_autoConnectRow->setChecked(m_autoConnect);
    m_autoConnectRow->setOnChange([self](bool on) {
        if (!self || !self->m_inputs.onAutoConnectChanged)
            return;
        self->m_autoConnect = on;
        spawn(self->awaitSwitchWrite(self->m_inputs.onAutoConnectChanged(on), on, &SettingsPage::m_autoConnect,
                  &Inputs::onAutoConnectChanged, self->m_autoConnectRow),
            QStringLiteral("autoConnect write"));
    });
    m_killSwitchRow = new SettingsSwitchRow(
        QStringLiteral("settings_toggle_kill_switch"), 0xE32A, QStringLiteral("Kill Switch"), l.settingsKillSwitchHint());
    m_killSwitchRow->setChecked(m_killSwitch);
    m_killSwitchRow->setOnChange([self](bool on) {
        if (!self || !self->m_inputs.onKillSwitchChanged)
            return;
        self->m_killSwitch = on;
        spawn(self->awaitSwitchWrite(self->m_inputs.onKillSwitchChanged(on), on, &SettingsPage::m_killSwitch, &Inputs::onKillSwitchChanged,
                  self->m_killSwitchRow),
            QStringLiteral("killSwitch write"));
    });
    m_notificationsRow
        = new SettingsSwitchRow(QStringLiteral("settings_toggle_notifications"), 0xE7F4, l.announcement(), l.settingsNotificationsHint());
    m_notificationsRow->setChecked(m_notifications);
    m_notificationsRow->setOnChange([self](bool on) {
        if (!self || !self->m_inputs.onNotificationsChanged)
            return;
        self->m_notifications = on;
        spawn(self->awaitSwitchWrite(self->m_inputs.onNotificationsChanged(on), on, &SettingsPage::m_notifications,
                  &Inputs::onNotificationsChanged, self->m_notificationsRow),
            QStringLiteral("notifications write"));
    });
    m_intranetRow
        = new SettingsSwitchRow(QStringLiteral("settings_toggle_intranet_dns"), 0xE875, l.allowIntranetDns(), l.intranetDnsHint());
    m_intranetRow->setChecked(m_allowIntranetDns);
    m_intranetRow->setOnChange([self](bool on) {
        if (!self)
            return;
        self->m_allowIntranetDns = on;
        SettingsService* settings = self->m_n.settings;
        spawn(self->awaitBoolWrite(
                  settings->setAllowIntranetDns(on), on, [settings](bool v) { return settings->setAllowIntranetDns(v); },
                  self->m_intranetRow),
            QStringLiteral("intranet DNS write"));
    });
    m_hardCutoverRow = new SettingsSwitchRow(
        QStringLiteral("settings_toggle_hard_cutover"), 0xE8D4, l.settingsHardCutover(), l.settingsHardCutoverHint());
    m_hardCutoverRow->setVisible(false);
    m_strictUdpRow = new SettingsSwitchRow(QStringLiteral("settings_toggle_quic_strict"), 0xE3E7, l.settingsStrictUdp(), QString());
    column->addWidget(
        cardOf(rowColumn({ m_autoConnectRow, m_killSwitchRow, m_notificationsRow, m_intranetRow, m_hardCutoverRow, m_strictUdpRow }),
            QStringLiteral("settings_behavior_toggles"), content));

    // 4. Custom DNS.
    column->addWidget(settingsSectionHeading(l.settingsCustomDns(), content));
    m_dnsRow = new SettingsNavRow(QStringLiteral("settings_custom_dns_row"), 0xE875, l.settingsCustomDnsServers(), QString(), [self] {
        if (self)
            self->openCustomDns();
    });
    column->addWidget(cardOf(m_dnsRow, QStringLiteral("settings_custom_dns"), content));

    // 5. Local proxy.
    column->addWidget(settingsSectionHeading(l.localProxy(), content));
    column->addWidget(cardOf(buildStatusCard(), QStringLiteral("settings_local_proxy_status"), content));
    auto* ports = new SettingsNavRow(
        QStringLiteral("settings_configure_ports"), 0xE8D5, l.settingsConfigurePorts(), l.settingsConfigurePortsHint(), [self] {
            if (self)
                self->openLocalProxyPorts();
        });
    auto* lan = new SettingsNavRow(QStringLiteral("settings_lan_share"), 0xE80B, l.settingsLanShare(), l.settingsLanShareHint(), [self] {
        if (self)
            self->openLanExposure();
    });
    column->addWidget(cardOf(rowColumn({ ports, lan }), QStringLiteral("settings_local_proxy_rows"), content));

    // 6. Chain proxy, only once the core is known to chain.
    m_chainSection = new QWidget(content);
    auto* chainColumn = new QVBoxLayout(m_chainSection);
    chainColumn->setContentsMargins(0, 0, 0, 0);
    chainColumn->setSpacing(8);
    chainColumn->addWidget(settingsSectionHeading(l.settingsChainProxy(), m_chainSection));
    m_chainRow = new SettingsNavRow(QStringLiteral("settings_chain_proxy_row"), 0xE157, l.settingsPersonalExit(), QString(), [self] {
        if (self)
            self->openChainProxy();
    });
    chainColumn->addWidget(cardOf(m_chainRow, QStringLiteral("settings_chain_proxy"), m_chainSection));
    m_chainSection->setVisible(false);
    column->addWidget(m_chainSection);

    // 7. Routing rules.
    column->addWidget(settingsSectionHeading(l.routingRules(), content));
    const bool rulesAvailable = !m_n.ruleSubscriptionsAvailable || m_n.ruleSubscriptionsAvailable();
    auto* rules = new SettingsNavRow(QStringLiteral("settings_rule_subscription_row"), AppIcon::routingRules, l.routingRules(),
        rulesAvailable ? l.customRulesHint() : l.settingsRulesNotSupported(),
        rulesAvailable ? std::function<void()>([self] {
            if (self && self->m_inputs.onOpenRuleSubscriptions)
                self->m_inputs.onOpenRuleSubscriptions();
        })
                       : std::function<void()>());
    rules->setAccessibleName(l.routingRules());
    if (!rulesAvailable) {
        rules->setTrailingIcon(0xE897);
        auto* dim = new QGraphicsOpacityEffect(rules);
        dim->setOpacity(0.55);
        rules->setGraphicsEffect(dim);
    }
    column->addWidget(cardOf(rules, QStringLiteral("settings_rule_subscription"), content));

    // 8. Tools.
    column->addWidget(settingsSectionHeading(l.tools(), content));
    auto* tools = new SettingsNavRow(QStringLiteral("settings_tools_row"), 0xE869, l.tools(), QString(), [self] {
        if (self && self->m_inputs.onOpenTools)
            self->m_inputs.onOpenTools();
    });
    column->addWidget(cardOf(tools, QStringLiteral("settings_tools"), content));
    column->addStretch(1);
    refresh();
}

QWidget* SettingsPage::buildLanguageChips()
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(12, 10, 12, 12);
    column->setSpacing(8);
    auto* title = new QHBoxLayout;
    title->setSpacing(12);
    title->addWidget(new IconView(0xE894, 20, role::of(&AppColors::accent), body));
    title->addWidget(new ThemedLabel(l.language(), role::of(&AppColors::textPrimary), 14, 600, body), 1);
    column->addLayout(title);
    m_chips = new QWidget(body);
    auto* chips = new QHBoxLayout(m_chips);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(8);
    const QPointer<SettingsPage> self(this);
    for (const LanguageOption& option : languageOptions(this)) {
        auto* box = new RoundedBox;
        box->setRadius(16);
        auto* label = new ThemedLabel(option.label, role::of(&AppColors::textPrimary), 13, 500, box);
        label->setObjectName(QStringLiteral("chip_label"));
        auto* inner = new QHBoxLayout(box);
        inner->setContentsMargins(14, 6, 14, 6);
        inner->addWidget(label);
        const QString code = QString::fromLatin1(option.code);
        TapSurface::Options options;
        options.onTap = [self, code] {
            if (self)
                self->chooseLanguage(code);
        };
        options.semanticLabel = l.settingsLanguageChip(option.label);
        options.cornerRadius = 16;
        auto* chip = new TapSurface(box, options, m_chips);
        chip->setObjectName(QStringLiteral("settings_language_") + code);
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    column->addWidget(m_chips);
    updateLanguageChips();
    return body;
}

void SettingsPage::updateLanguageChips()
{
    if (!m_chips)
        return;
    const QList<TapSurface*> chips = m_chips->findChildren<TapSurface*>(Qt::FindDirectChildrenOnly);
    for (TapSurface* chip : chips) {
        const bool selected = chip->objectName() == QStringLiteral("settings_language_") + m_language;
        chip->setProperty("selected", selected);
        if (auto* box = qobject_cast<RoundedBox*>(chip->child())) {
            box->setFill(
                selected ? ColorRole([](const AppColors& c) { return colorWithOpacity(c.accent, 0.14); }) : role::of(&AppColors::surface));
            box->setBorder(selected ? role::of(&AppColors::accent) : role::of(&AppColors::border), selected ? 1.5 : 1.0);
        }
        if (auto* label = chip->findChild<ThemedLabel*>(QStringLiteral("chip_label")))
            label->setColorRole(selected ? role::of(&AppColors::accent) : role::of(&AppColors::textPrimary));
    }
}

QWidget* SettingsPage::buildStatusCard()
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* body = new QWidget;
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    row->addWidget(new IconView(0xE1AF, 20, role::of(&AppColors::accent), body), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new ThemedLabel(l.localProxy(), role::of(&AppColors::textPrimary), 14, 600, body));
    QFont mono(QStringLiteral("Consolas"));
    mono.setStyleHint(QFont::Monospace);
    mono.setFamilies({ QStringLiteral("Consolas"), QFontDatabase::systemFont(QFontDatabase::FixedFont).family() });
    mono.setPixelSize(13);
    m_statusSocks = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 13, 400, body);
    m_statusSocks->setObjectName(QStringLiteral("settings_status_socks"));
    m_statusSocks->setFont(mono);
    m_statusHttp = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 13, 400, body);
    m_statusHttp->setObjectName(QStringLiteral("settings_status_http"));
    m_statusHttp->setFont(mono);
    for (QLabel* label : { m_statusSocks, m_statusHttp }) {
        alignLeading(label);
        texts->addWidget(label);
    }
    row->addLayout(texts, 1);
    m_statusBadge = new ThemedLabel(QString(), role::of(&AppColors::textMuted), 12, 600, body);
    m_statusBadge->setObjectName(QStringLiteral("settings_status_badge"));
    row->addWidget(m_statusBadge, 0, Qt::AlignVCenter);
    updateStatusCard();
    return body;
}

void SettingsPage::updateStatusCard()
{
    if (!m_statusSocks)
        return;
    const AppLocalizations& l = AppLocalizations::of(this);
    const bool connected = m_n.core && m_n.core->running();
    const QString socks = !m_n.settings->socksProxyEnabled() ? QStringLiteral("OFF")
        : connected                                          ? QString::number(m_n.core->socksPort())
                                                             : QStringLiteral("--");
    m_statusSocks->setText(QStringLiteral("SOCKS:") + socks);
    m_statusHttp->setText(QStringLiteral("HTTP:") + (connected ? QString::number(m_n.core->httpPort()) : QStringLiteral("--")));
    m_statusBadge->setText(connected ? l.settingsProxyActive() : l.settingsProxyInactive());
    m_statusBadge->setColorRole(connected ? role::of(&AppColors::accent) : role::of(&AppColors::textMuted));
}

QString SettingsPage::chainSubtitle() const
{
    const AppLocalizations& l = AppLocalizations::of(this);
    if (!m_n.chain)
        return l.settingsChainOff();
    if (m_n.chain->chainStateUnreadable())
        return l.failChainSettingsUnreadable();
    if (m_n.chain->chainProxyEnabled()) {
        const QList<UserSubscription>& subscriptions = m_n.chain->subscriptions();
        for (const UserSubscription& subscription : subscriptions) {
            if (!subscription.hasChainExit())
                continue;
            const QString name = subscription.chainExitNodeName.value_or(QString());
            return l.settingsChainSelected(name.isEmpty() ? l.settingsPersonalNode() : name);
        }
    }
    return l.settingsChainOff();
}

bool SettingsPage::chainSectionShown() const
{
    return !m_chainSection->isHidden();
}

void SettingsPage::refresh()
{
    const AppLocalizations& l = AppLocalizations::of(this);
    SettingsService& settings = *m_n.settings;
    m_selector->setChosen(m_tunnelMode);
    updateLanguageChips();
    m_autoConnectRow->setChecked(m_autoConnect);
    m_killSwitchRow->setChecked(m_killSwitch);
    m_notificationsRow->setChecked(m_notifications);
    m_intranetRow->setChecked(m_allowIntranetDns);
    // No setting stands behind the row: the in-place switch keeps open connections on the old
    // node, so the switch shows off, disabled, and its text says what off means.
    m_hardCutoverRow->setVisible(m_transactionalSwitch);
    m_hardCutoverRow->setChecked(false);
    const bool strictBound = m_n.strictUdpBound && m_n.strictUdpBound();
    if (strictBound) {
        m_strictUdpRow->setSubtitle(l.settingsStrictUdpHint());
        m_strictUdpRow->setChecked(settings.udpFailLoud());
        const QPointer<SettingsPage> self(this);
        m_strictUdpRow->setOnChange([self](bool on) {
            if (!self)
                return;
            SettingsService* settings = self->m_n.settings;
            spawn(self->awaitBoolWrite(
                      settings->setUdpFailLoud(on), on, [settings](bool v) { return settings->setUdpFailLoud(v); }, self->m_strictUdpRow),
                QStringLiteral("strict UDP write"));
        });
    } else {
        m_strictUdpRow->setSubtitle(l.settingsNeedsNewerApp());
        m_strictUdpRow->setOnChange({});
        m_strictUdpRow->setChecked(false);
    }
    const QStringList dns = settings.customDnsServers();
    m_dnsRow->setSubtitle(dns.isEmpty() ? l.settingsCustomDnsNotSet() : dns.join(QStringLiteral(", ")));
    updateStatusCard();
    // Only where the core can chain and there is a dialog to choose the exit in.
    const bool chainShown = OutboundChainCapability::parse(m_capabilities).chainingUsable() && bool(m_inputs.onOpenChainProxy);
    m_chainSection->setVisible(chainShown);
    // The chain state lives in secure storage: read only where the section shows.
    if (chainShown && m_n.chain && !m_chainLoadStarted) {
        m_chainLoadStarted = true;
        const QPointer<SettingsPage> self(this);
        m_n.chain->ensureLoaded().onReady(this, [self] {
            if (self)
                self->refresh();
        });
    }
    m_chainRow->setSubtitle(chainSubtitle());
}

void SettingsPage::onSettingsChanged()
{
    SettingsService& settings = *m_n.settings;
    const TunnelMode mode = settings.tunnelMode();
    const bool intranet = settings.allowIntranetDns();
    const QString language = settings.languageOrAuto();
    const bool notifications = settings.notifications();
    const bool autoConnect = settings.autoConnect();
    const bool killSwitch = settings.killSwitch();
    const bool same = mode == m_tunnelMode && intranet == m_allowIntranetDns && language == m_language && notifications == m_notifications
        && autoConnect == m_autoConnect && killSwitch == m_killSwitch;
    if (!same) {
        m_tunnelMode = mode;
        m_allowIntranetDns = intranet;
        m_language = language;
        m_notifications = notifications;
        m_autoConnect = autoConnect;
        m_killSwitch = killSwitch;
    }
    // The rows that read the service directly (DNS list, strict UDP, SOCKS switch) follow too.
    refresh();
}

void SettingsPage::loadCapabilities()
{
    if (m_capabilitiesLoaded)
        return;
    m_capabilitiesLoaded = true;
    try {
        m_capabilities = m_n.capabilities ? m_n.capabilities() : std::nullopt;
    } catch (...) {
        m_capabilities.reset();
    }
    m_transactionalSwitch = supportsTransactionalEgressSwitch(m_capabilities);
    refresh();
}

void SettingsPage::chooseLanguage(const QString& code)
{
    m_language = code;
    updateLanguageChips();
    if (m_inputs.onLanguageChanged)
        spawn(m_inputs.onLanguageChanged(code), QStringLiteral("language change"));
}

QCoro::Task<void> SettingsPage::awaitSwitchWrite(Future<void> write, bool requested, bool SettingsPage::*copy,
    std::function<Future<void>(bool)> Inputs::*callback, QPointer<SettingsSwitchRow> row)
{
    const QPointer<SettingsPage> self(this);
    bool failed = false;
    try {
        co_await write;
    } catch (...) {
        failed = true;
    }
    if (!self || !failed)
        co_return;
    // The file still holds the previous value: show it, and take the session back to it.
    showErrorToast(this, AppLocalizations::of(this).settingsSaveFailed());
    this->*copy = !requested;
    if (row)
        row->setChecked(!requested);
    if (m_inputs.*callback)
        spawn((m_inputs.*callback)(!requested), QStringLiteral("switch write rollback"));
}

QCoro::Task<void> SettingsPage::awaitBoolWrite(
    Future<bool> write, bool requested, std::function<Future<bool>(bool)> setter, QPointer<SettingsSwitchRow> row)
{
    const QPointer<SettingsPage> self(this);
    bool persisted = false;
    try {
        persisted = co_await write;
    } catch (...) {
        persisted = false;
    }
    if (!self || persisted)
        co_return;
    showErrorToast(this, AppLocalizations::of(this).settingsSaveFailed());
    if (row)
        row->setChecked(!requested);
    spawn(setter(!requested), QStringLiteral("switch write rollback"));
}

void SettingsPage::openLocalProxyPorts()
{
    spawn(runPortsDialog(), QStringLiteral("local proxy ports dialog"));
}

QCoro::Task<void> SettingsPage::runPortsDialog()
{
    const QPointer<SettingsPage> self(this);
    Future<QVariant> closed = LocalProxyPortsDialog::open(this, *m_n.settings);
    const QVariant result = co_await closed;
    if (!self)
        co_return;
    refresh();
    if (result.toBool() && m_inputs.onLocalPortsApplied) {
        Future<void> applied = m_inputs.onLocalPortsApplied();
        co_await applied;
    }
    if (self)
        emit dialogFinished();
}

void SettingsPage::openLanExposure()
{
    LanExposureDialog::Sources sources { m_n.settings, m_n.secrets, m_n.core, m_n.interfaces };
    const QPointer<SettingsPage> self(this);
    LanExposureDialog::open(this, std::move(sources)).onReady(this, [self] {
        if (!self)
            return;
        self->refresh();
        emit self->dialogFinished();
    });
}

void SettingsPage::openCustomDns()
{
    const QPointer<SettingsPage> self(this);
    CustomDnsDialog::open(this, *m_n.settings).onReady(this, [self] {
        if (!self)
            return;
        self->refresh();
        emit self->dialogFinished();
    });
}

void SettingsPage::openChainProxy()
{
    spawn(runChainDialog(), QStringLiteral("chain proxy dialog"));
}

QCoro::Task<void> SettingsPage::runChainDialog()
{
    if (!m_inputs.onOpenChainProxy)
        co_return;
    const QPointer<SettingsPage> self(this);
    Future<bool> closed = m_inputs.onOpenChainProxy(this, m_capabilities);
    bool changed = false;
    try {
        changed = co_await closed;
    } catch (...) {
        changed = false;
    }
    if (!self)
        co_return;
    if (changed) {
        refresh();
        showInfoToast(this, AppLocalizations::of(this).settingsChainSaved());
    }
    emit dialogFinished();
}
