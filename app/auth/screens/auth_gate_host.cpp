/*
 * Keeps one child screen in step with the gate's view and shows some gate events as toasts.
 * createHome() builds the gate and the host, wires device and visibility events to the gate, and
 * starts it last. From then on the gate's changed signal drives showView(), which refreshes the
 * issue screen in place or replaces the current screen. User actions travel back to the gate
 * through callbacks given to the screens. The default factories are shared by the process and
 * copied when createHome() runs, so a later change does not reach a host already built.
 */
#include "app/auth/screens/auth_gate_host.h"

#include "app/auth/screens/auth_gate_dialogs.h"
#include "app/auth/screens/unavailable_screen_view.h"
#include "app/identity/device_manager.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/boot_splash.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/startup/auth_gate_wiring.h"
#include "app/startup/ui_visibility_tracker.h"

#include <QLocale>
#include <QVBoxLayout>

namespace {

// The static is built on first use, so a setter called during another file's static initialization
// still finds a constructed factory.
AuthGateHost::SignInFactory& signInDefault()
{
    static AuthGateHost::SignInFactory factory;
    return factory;
}

AuthGateHost::ShellFactory& shellDefault()
{
    static AuthGateHost::ShellFactory factory;
    return factory;
}

// The gate can show before the language setting applies, so the system's language decides;
// every Chinese locale reads the Simplified texts.
const AppLocalizations& texts()
{
    // A system set to zh_TW is looked up as zh_CN; a system locale without supported texts gets
    // English.
    QLocale system;
    if (system.language() == QLocale::Chinese)
        system = QLocale(QLocale::Chinese, QLocale::China);
    return lookupAppLocalizations(isSupportedLocale(system) ? system : QLocale(QLocale::English));
}

} // namespace

void AuthGateHost::setDefaultSignInFactory(SignInFactory factory)
{
    signInDefault() = std::move(factory);
}

void AuthGateHost::setDefaultShellFactory(ShellFactory factory)
{
    shellDefault() = std::move(factory);
}

AuthGateHost::SignInFactory AuthGateHost::defaultSignInFactory()
{
    return signInDefault();
}

AuthGateHost::ShellFactory AuthGateHost::defaultShellFactory()
{
    return shellDefault();
}

QWidget* AuthGateHost::createHome(Future<void> prerequisites, QWidget* parent)
{
    auto* gate = new AuthGate(std::move(prerequisites), authGateProductionDependencies());
    auto* host = new AuthGateHost(gate, defaultSignInFactory(), defaultShellFactory(), parent);
    DeviceManager& devices = DeviceManager::instance();
    // These callbacks are not Qt connections and do not end with the gate, so they hold a QPointer
    // and do nothing once it is destroyed. The visibility connections below name the gate as their
    // context object, so Qt drops them with it and the plain pointer is enough.
    devices.onDeviceKicked = [gate = QPointer<AuthGate>(gate)](const QString& reason) {
        if (gate)
            gate->onDeviceKicked(reason);
    };
    devices.onDeviceLimitReached = [gate = QPointer<AuthGate>(gate)](const QString& message) {
        if (gate)
            gate->onDeviceLimit(message);
    };
    UiVisibilityTracker& visibility = UiVisibilityTracker::instance();
    QObject::connect(
        &visibility, &UiVisibilityTracker::focusEvent, gate, [gate] { gate->onRetrySignal(QStringLiteral("window_focused")); });
    QObject::connect(&visibility, &UiVisibilityTracker::hiddenChanged, gate, [gate](bool hidden) {
        if (!hidden)
            gate->onRetrySignal(QStringLiteral("ui_shown"));
    });
    // Started only after the host is connected and the callbacks are set, so what start() raises
    // finds its receivers.
    gate->start();
    return host;
}

AuthGateHost::AuthGateHost(AuthGate* gate, SignInFactory signIn, ShellFactory shell, QWidget* parent)
    : QWidget(parent)
    , m_dialogs(std::make_unique<AuthGateDialogs>(this))
    , m_gate(gate)
    , m_signIn(std::move(signIn))
    , m_shell(std::move(shell))
{
    setObjectName(QStringLiteral("auth_gate"));
    m_gate->setParent(this);
    m_gate->setPrompts(m_dialogs.get());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(m_gate, &AuthGate::changed, this, &AuthGateHost::showView);
    connect(m_gate, &AuthGate::logoutFailed, this, &AuthGateHost::showLogoutFailure);
    connect(m_gate, &AuthGate::deviceKicked, this, &AuthGateHost::showDeviceKicked);
    // The changed signal reports later changes, so the view the gate already has must be drawn
    // here.
    showView();
}

AuthGateHost::~AuthGateHost()
{
    // The gate is a child and goes after this body: it must not reach the dialogs meanwhile.
    m_gate->setPrompts(nullptr);
}

StartupIssueInputs AuthGateHost::issueScreenInputs(const AuthGate::StartupIssue& issue, AuthGate* gate, QWidget* messenger)
{
    StartupIssueInputs inputs;
    inputs.stillRunning = issue.slow;
    inputs.networkFailure = issue.network;
    inputs.needsFullRestart = issue.localIdentity;
    inputs.deviceIdentityUnavailable = issue.deviceIdentityUnavailable;
    inputs.busy = issue.busy;
    inputs.logoutRevocationPending = issue.logoutRevocationPending;
    inputs.messenger = messenger;
    if (!gate)
        return inputs;
    const QPointer<AuthGate> target(gate);
    // An action the issue does not offer stays an empty function. Those that are set hold a
    // QPointer, in case the screen calls one after the gate is gone.
    if (issue.retryAllowed)
        inputs.onRetry = [target] {
            if (target)
                target->retryAction();
        };
    if (issue.waiverOffered)
        inputs.onWaiver = [target] { return target ? toFuture(target->waiveDeviceIdentity()) : Future<void>::ready(); };
    if (issue.resetOffered)
        inputs.onReset = [target] {
            // With the gate gone no reset has run, so the outcome is failed; the waiver, which has
            // no outcome to report, simply completes.
            return target ? toFuture(target->resetLocalIdentity())
                          : Future<LocalIdentityResetOutcome>::ready(LocalIdentityResetOutcome::failed);
        };
    return inputs;
}

void AuthGateHost::showView()
{
    const AuthGate::View view = m_gate->view();
    // m_current is tested as well because it turns null when the screen is destroyed elsewhere;
    // the same view is then built again instead of being taken as still shown.
    if (static_cast<int>(view) == m_shownView && m_current) {
        // The issue screen follows the issue in place, so an open confirmation is closed only
        // when its action goes away.
        if (view == AuthGate::View::issue) {
            if (auto* screen = qobject_cast<StartupIssueScreen*>(m_current.data()))
                screen->setInputs(issueScreenInputs(*m_gate->issue(), m_gate, this));
        }
        return;
    }
    m_shownView = static_cast<int>(view);
    // The change can come from code still running inside the old screen, such as its log-out
    // action, so deletion waits for the event loop.
    if (m_current)
        m_current->deleteLater();
    AuthGate* gate = m_gate;
    QWidget* next = nullptr;
    switch (view) {
    case AuthGate::View::loading:
        next = new BootSplash(this);
        break;
    case AuthGate::View::issue:
        next = new StartupIssueScreen(issueScreenInputs(*m_gate->issue(), gate, this), this);
        break;
    case AuthGate::View::signIn: {
        std::function<void()> onLoggedIn = [gate] { spawn(gate->onLoggedIn(), QStringLiteral("sign-in completion")); };
        if (m_signIn)
            next = m_signIn(std::move(onLoggedIn), this);
        // Covers both an unset factory and one that returned null, so there is a widget to show in
        // either case.
        if (!next)
            next = new UnavailableScreenView(QStringLiteral("auth_sign_in_unavailable"), texts().signInIsNotAvailable(),
                texts().signInScreenNotInBuild(), QString(), QString(), {}, this);
        break;
    }
    case AuthGate::View::shell: {
        ShellActions actions;
        actions.logout = [gate] { spawn(gate->logout(), QStringLiteral("logout")); };
        actions.reloadAndRecheck = [gate] { spawn(gate->reloadAndRecheck(), QStringLiteral("reload and re-check")); };
        actions.handleLoginLink = [gate](const QString& link) { spawn(gate->handleLoginLink(link, false), QStringLiteral("login link")); };
        // The factory receives a copy of the actions, so actions.logout is still intact for the
        // plain view below.
        if (m_shell)
            next = m_shell(actions, this);
        if (!next)
            next = new UnavailableScreenView(QStringLiteral("auth_signed_in"), texts().signedIn(), texts().mainScreensNotInBuild(),
                QStringLiteral("auth_logout_button"), texts().logOut(), actions.logout, this);
        break;
    }
    }
    m_current = next;
    layout()->addWidget(next);
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    next->show();
}

void AuthGateHost::showLogoutFailure(const QString&)
{
    // The localized "try again later" text; the cause stays in the diagnostics.
    showErrorToast(this, texts().somethingWentWrongTryLater());
}

void AuthGateHost::showDeviceKicked(const QString& reason)
{
    QString text = texts().loggedInElsewhere();
    // The reason " other phone " appends " (other phone)"; an empty or blank one adds no
    // parentheses.
    if (!reason.trimmed().isEmpty())
        text += QStringLiteral(" (") + reason.trimmed() + QStringLiteral(")");
    showWarningToast(this, text);
}
