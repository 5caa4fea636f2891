#pragma once

// The full-window screen shown in place of sign-in while the start-up environment checks
// still run, have failed, cannot reach the service or wait for the device identity. It
// explains the case in Chinese or English and offers up to three actions: retry, continue
// without the device identity and reset the sign-in on this device (the last two behind a
// confirmation).
//
// Keys: "startup_issue_retry", "startup_issue_waiver", "startup_issue_reset",
// "startup_issue_dialog_cancel", "startup_issue_waiver_confirm", "startup_issue_reset_confirm",
// the reset messages "startup_issue_reset_partial", "startup_issue_reset_logout_pending",
// "startup_issue_reset_failed".

#include "app/identity/local_identity_reset_outcome.h"
#include "app/runtime/future.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class ProgressRing;
class StartupActionGate;

struct StartupIssueInputs {
    bool stillRunning = false;
    bool networkFailure = false;
    bool needsFullRestart = false;
    bool deviceIdentityUnavailable = false;
    bool busy = false;
    bool logoutRevocationPending = false;
    StartupActionGate* actionGate = nullptr;
    std::function<void()> onRetry;
    std::function<Future<void>()> onWaiver;
    std::function<Future<LocalIdentityResetOutcome>()> onReset;
    // Where the reset's message shows (it outlives this screen when the gate moves on after a
    // reset); the screen itself when none.
    QPointer<QWidget> messenger;
};

class StartupIssueScreen : public QWidget {
    Q_OBJECT
public:
    enum class Confirmation { waiver, reset };

    explicit StartupIssueScreen(StartupIssueInputs inputs, QWidget* parent = nullptr);
    ~StartupIssueScreen() override;

    // Rebuilds with new inputs; closes an open confirmation whose action is gone, when the
    // screen just became busy or when the action gate blocks.
    void setInputs(StartupIssueInputs inputs);
    const StartupIssueInputs& inputs() const { return m_inputs; }

    QString titleText() const;
    QString bodyText() const;
    QString retryLabel() const;
    std::optional<Confirmation> openConfirmation() const { return m_confirmKind; }

    // Answers no when closed without a confirm.
    Future<bool> confirm(Confirmation kind);
    void dismissConfirmation();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool waitingForDeviceIdentity() const { return m_inputs.deviceIdentityUnavailable && !m_inputs.stillRunning; }
    bool waiverOffered() const { return waitingForDeviceIdentity() && m_inputs.onWaiver; }
    bool resetOffered() const { return !m_inputs.deviceIdentityUnavailable && m_inputs.onReset; }
    bool actionsBlocked() const;
    void refresh();
    void watchGate(StartupActionGate* gate);
    void pressWaiver();
    void pressReset();
    // On the screen's own label when given, else as a snack bar on messenger.
    static void showResetMessage(LocalIdentityResetOutcome outcome, QPointer<QWidget> messenger, QPointer<QLabel> ownLabel);

    StartupIssueInputs m_inputs;
    QPointer<StartupActionGate> m_gate;
    QLabel* m_title;
    QLabel* m_body;
    QPushButton* m_retry;
    ProgressRing* m_retryBusy;
    QPushButton* m_waiver;
    QPushButton* m_reset;
    QLabel* m_message;
    QPointer<QWidget> m_dialog;
    std::optional<Confirmation> m_confirmKind;
    std::optional<Completer<bool>> m_answer;
    int m_confirmGeneration = 0;
};
