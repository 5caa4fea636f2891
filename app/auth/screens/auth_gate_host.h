#pragma once

// The authentication gate on screen: it shows, at every change of the gate, exactly one of
// the loading view, the start-up issue screen, the sign-in screen or the signed-in shell.
// The sign-in screen and the shell come from factories, so that the real screens plug in;
// without one the host shows a plain view that says the screen is not available yet.
//
// Main thread. The host owns the gate it is given.

#include "app/auth/auth_gate.h"
#include "app/runtime/future.h"
#include "app/startup/screens/startup_issue_screen.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class AuthGateDialogs;

class AuthGateHost : public QWidget {
    Q_OBJECT
public:
    // The sign-in screen, given the completion to call after a successful sign-in.
    using SignInFactory = std::function<QWidget*(std::function<void()> onLoggedIn, QWidget* parent)>;
    // What the signed-in shell is handed by the gate.
    struct ShellActions {
        std::function<void()> logout;
        std::function<void()> reloadAndRecheck;
        // A login link the user brought in inside the application (pasted, scanned).
        std::function<void(const QString& link)> handleLoginLink;
    };
    using ShellFactory = std::function<QWidget*(ShellActions actions, QWidget* parent)>;

    AuthGateHost(AuthGate* gate, SignInFactory signIn, ShellFactory shell, QWidget* parent = nullptr);
    ~AuthGateHost() override;

    // The home of the running client: a host over a started gate of the process's services,
    // with the default factories.
    static QWidget* createHome(Future<void> prerequisites, QWidget* parent);

    // What the start-up issue screen shows of the gate's issue and what its actions call; no
    // actions without a gate. The reset's message shows on messenger.
    static StartupIssueInputs issueScreenInputs(const AuthGate::StartupIssue& issue, AuthGate* gate, QWidget* messenger);

    AuthGate* gate() const { return m_gate; }
    QWidget* current() const { return m_current; }

    // Process-wide factories for hosts built later (the screens engineer's sign-in screen, the
    // root shell); empty keeps the built-in placeholders.
    static void setDefaultSignInFactory(SignInFactory factory);
    static void setDefaultShellFactory(ShellFactory factory);
    static SignInFactory defaultSignInFactory();
    static ShellFactory defaultShellFactory();

private:
    void showView();
    void showLogoutFailure(const QString& message);
    void showDeviceKicked(const QString& reason);

    std::unique_ptr<AuthGateDialogs> m_dialogs;
    AuthGate* m_gate;
    SignInFactory m_signIn;
    ShellFactory m_shell;
    QPointer<QWidget> m_current;
    int m_shownView = -1;
};
