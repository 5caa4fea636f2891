#include "app/pages/settings/settings_tab.h"

#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/core/outbound_chain_capability.h"
#include "app/egress/own_sources/user_subscription_service.h"
#include "app/egress/screens/chain_proxy_dialog.h"
#include "app/pages/settings/settings_page.h"
#include "app/presenters/kiln_core_state_source.h"
#include "app/presenters/root_shell_state.h"
#include "app/presenters/settings/settings_writes.h"
#include "app/presenters/shell_navigation.h"
#include "app/presenters/shell_page_actions.h"
#include "app/runtime/spawn.h"
#include "app/storage/settings_service.h"
#include "app/system_net/secure_storage_values.h"

#include <QPointer>

namespace {

Future<void> failUnlessPersisted(Future<bool> write)
{
    Completer<void> done;
    write.onReady([write, done]() mutable {
        if (write.hasError())
            done.fail(write.error());
        else if (!write.result())
            done.failWith(SettingsWriteError(QStringLiteral("setting")));
        else
            done.complete();
    });
    return done.future();
}

} // namespace

QWidget* buildSettingsTab(RootShellState& state, QWidget* parent)
{
    const RootShellState::Services& services = state.services();
    SettingsService& settings = services.settings ? *services.settings : SettingsService::instance();
    const QPointer<ShellPageActions> actions(&state.actions());
    ShellNavigation* nav = &state.navigation();
    SettingsPage::Inputs inputs;
    inputs.language = settings.languageOrAuto();
    inputs.notifications = settings.notifications();
    inputs.autoConnect = settings.autoConnect();
    inputs.killSwitch = settings.killSwitch();
    inputs.onTunnelModeChanged
        = [actions](TunnelMode mode) { return actions ? toFuture(actions->setTunnelMode(mode)) : Future<void>::ready(); };
    inputs.onLocalPortsApplied = [actions] { return actions ? toFuture(actions->applyLocalProxyPorts()) : Future<void>::ready(); };
    inputs.onLanguageChanged = [actions](QString code) { return actions ? toFuture(actions->setLanguage(code)) : Future<void>::ready(); };
    // The three switches go straight to their setters, so that a write the file refused
    // reaches the page as a failure.
    inputs.onNotificationsChanged = [store = &settings](bool on) { return failUnlessPersisted(store->setNotifications(on)); };
    inputs.onAutoConnectChanged = [store = &settings](bool on) { return failUnlessPersisted(store->setAutoConnect(on)); };
    inputs.onKillSwitchChanged = [store = &settings](bool on) { return failUnlessPersisted(store->setKillSwitch(on)); };
    inputs.onOpenRuleSubscriptions = [nav] { nav->openRuleSubscriptions(); };
    inputs.onOpenTools = [nav] { nav->openTools(); };
    inputs.onOpenChainProxy = [](QWidget* context, const std::optional<Json>& capabilities) {
        return ChainProxyDialog::open(context, UserSubscriptionService::instance(), OutboundChainCapability::parse(capabilities));
    };

    SettingsPage::Neighbours n;
    n.settings = &settings;
    n.secrets = &SecureStorageValues::instance();
    // The core's bindings exist once the core was loaded; before that there is nothing to ask.
    n.capabilities = []() -> std::optional<Json> {
        if (!KilnFfiBindings::instanceExists())
            return std::nullopt;
        return KilnFfiBindings::instance().queryCapabilities();
    };
    n.strictUdpBound = [] { return KilnFfiBindings::instanceExists() && KilnFfiBindings::instance().exports().hasUdpFailLoud(); };
    n.ruleSubscriptionsAvailable = services.ruleSubscriptionsAvailable;
    if (!n.ruleSubscriptionsAvailable)
        n.ruleSubscriptionsAvailable = [] { return false; };
    if (KilnFfiBindings::instanceExists())
        n.chain = &UserSubscriptionService::instance();
    auto* page = new SettingsPage(std::move(inputs), n, parent);
    // The status card's source lives with the page.
    if (services.core)
        page->setCoreSource(new KilnCoreStateSource(
            *services.core, [] {}, page));
    return page;
}
