#include "app/shell/root/root_shell_factory.h"

#include "app/egress/transactional/transactional_egress.h"
#include "app/presenters/root_shell_state.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/language_names.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/root/root_shell_new.h"
#include "app/shell/root/shell_localized_texts.h"
#include "app/startup/desktop/update_service.h"
#include "app/startup/screens/update_dialog.h"

#include <QDesktopServices>
#include <QPointer>

namespace RootShellFactory {

namespace {

QString actionText(const QWidget* context, ShellPageActions::Text role)
{
    const AppLocalizations& l = AppLocalizations::of(context);
    switch (role) {
    case ShellPageActions::Text::tunRuleModeUnsupported:
        return l.tunRuleModeUnsupported();
    case ShellPageActions::Text::restartingForProxyPorts:
        return AppLocalizations::of().restartingConnectionToApplyProxy();
    case ShellPageActions::Text::disconnected:
        return AppLocalizations::of().disconnectedState();
    case ShellPageActions::Text::applyProxyPortsFailed:
        break;
    }
    return AppLocalizations::of().failedToApplyProxyPorts();
}

void showToast(const QWidget* context, ShellPageActions::ToastKind kind, const QString& text)
{
    switch (kind) {
    case ShellPageActions::ToastKind::success:
        showSuccessToast(context, text);
        break;
    case ShellPageActions::ToastKind::info:
        showInfoToast(context, text);
        break;
    case ShellPageActions::ToastKind::warning:
        showWarningToast(context, text);
        break;
    case ShellPageActions::ToastKind::error:
        showErrorToast(context, text);
        break;
    }
}

} // namespace

QWidget* create(GateActions actions, Desktop desktop, QWidget* parent)
{
    // The hooks reach the shell through a guard: they are made before it exists.
    auto shell = std::make_shared<QPointer<QWidget>>();
    const auto context = [shell]() -> const QWidget* { return shell->data(); };

    RootShellState::Inputs inputs;
    inputs.onLogout = actions.logout;
    inputs.onReloadConfig = actions.reloadAndRecheck;

    RootShellState::ScreenHooks hooks;
    hooks.toast = [context](ShellPageActions::ToastKind kind, const QString& text) {
        if (const QWidget* widget = context())
            showToast(widget, kind, text);
    };
    hooks.text = [context](ShellPageActions::Text role) { return actionText(context(), role); };
    hooks.languageChangedText = [](const QString& code) { return languageChangedText(code); };
    hooks.trayTexts = [context] {
        const AppLocalizations& l = AppLocalizations::of(context());
        return QStringList { l.connect(), l.connected(), l.disconnect(), l.disconnected(), l.quit() };
    };
    hooks.launchUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    hooks.showUpdatePrompt = [context](const UpdateInfo& info, bool withSkip) -> Future<void> {
        const QWidget* widget = context();
        if (!widget)
            return Future<void>::ready();
        std::function<void()> onSkip;
        if (withSkip)
            onSkip = [] { spawn(UpdateService::instance().recordSkip(), QStringLiteral("update skip")); };
        return showUpdateDialog(widget, onSkip, info);
    };
    hooks.showUpToDate = [context] {
        if (const QWidget* widget = context())
            showInfoToast(widget, AppLocalizations::of(widget).alreadyUpToDate());
    };

    hooks.shellTexts = localizedShellTexts(parent);
    hooks.noSubscriptionText = [context] { return AppLocalizations::of(context()).noSubscription(); };

    RootShellState::Services services;
    services.windowManager = desktop.windowManager;
    services.tray = desktop.tray;
    services.quit = desktop.quit;
    services.ruleSubscriptionsAvailable = [] {
        RuleSubscriptions& rules = RuleSubscriptions::instance();
        return !rules.isFeatureUnavailable(rules.currentScope().airportId);
    };

    services.startupEgressRecovery
        = [](QList<ServerNode> nodes) { return TransactionalEgress::instance().runStartupEgressRecovery(std::move(nodes)); };
    auto* state = new RootShellState(std::move(inputs), std::move(hooks), services);
    auto* view = new RootShellNew(state, desktop.windowManager, parent);
    *shell = view;
    state->start();
    return view;
}

} // namespace RootShellFactory
