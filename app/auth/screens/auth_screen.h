#pragma once

// The sign-in screen the authentication gate shows while no session is established: login,
// register and reset modes on one card, one-time e-mail codes with a resend countdown, the
// remembered login, and the desktop QR login panel in place of the card. After a successful
// login or registration it calls onLoggedIn.
//
// Threads: main thread. Every continuation after a wait checks the screen is still shown;
// a screen that is gone is left alone (no state change, no onLoggedIn).

#include "app/auth/auth_form_features.h"
#include "app/auth/auth_mode.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QWidget>

#include <functional>
#include <optional>

class AuthMessageBox;
class AuthScreenOperations;
class AuthSubmitButton;
class AuthTextButton;
class LoginFields;
class RegisterFields;
class RememberedCredentials;
class ResetPasswordFields;
class SegmentedTabButton;
class TextController;
class ThemedLabel;
class ThemedTextField;
class DialogActionButton;

class AuthScreen : public QWidget {
    Q_OBJECT
public:
    using QrPanelFactory = std::function<QWidget*(std::function<void()> back, std::function<void()> loggedIn, QWidget* parent)>;

    struct Neighbours {
        AuthScreenOperations* api = nullptr; // default: AuthScreenOperations::production()
        RememberedCredentials* remembered = nullptr; // default: RememberedCredentials::instance()
        // The loaded configuration's form features; none before one is loaded.
        std::function<std::optional<AuthFormFeatures>()> features; // default: AuthFormFeatures::current
        QrPanelFactory qrPanel; // default: the desktop QR login panel over the process services
        std::function<void(const QString&)> setClipboard; // default: the system clipboard
        std::function<void(const QString& text, Duration shown)> showPageMessage; // default: an info toast
    };

    explicit AuthScreen(std::function<void()> onLoggedIn, QWidget* parent = nullptr);
    AuthScreen(std::function<void()> onLoggedIn, Neighbours neighbours, QWidget* parent = nullptr);
    ~AuthScreen() override;

    void switchMode(AuthMode target);
    void setRememberMe(bool value);
    void sendCode();
    void submit();
    void copyDiagnostics();
    void showQrPanel();
    void hideQrPanel();

    AuthMode mode() const { return m_mode; }
    const std::optional<QString>& message() const { return m_message; }
    const std::optional<QString>& diagnostics() const { return m_diagnostics; }
    bool isSubmitting() const { return m_submitting; }
    bool isSubmitPending() const { return m_submitPending; }
    bool isSendingCode() const { return m_sendingCode; }
    int resendCountdown() const { return m_resendCountdown; }
    bool rememberMe() const { return m_rememberMe; }
    bool passwordVisible() const { return m_passwordVisible; }
    bool qrPanelVisible() const { return m_qrPanelVisible; }
    // Completes once the remembered-login prefill has ended (never fails).
    Future<void> rememberedLoad() const { return m_rememberedLoad; }

private:
    QCoro::Task<void> applyRememberedCredentials();
    QCoro::Task<void> runSendCode();
    QCoro::Task<void> runSubmit();
    QCoro::Task<void> performSubmit();
    void onCredentialsEdited();
    void startResendCountdown();
    void resendTick();
    void showFailure(const std::exception_ptr& error, const QString& scene, bool prefix, bool signingIn = false);
    void setMessage(std::optional<QString> message, std::optional<QString> diagnostics = std::nullopt);
    AuthFormFeatures features() const;
    bool featuresLoaded() const;
    bool capability(const char* name) const;
    QString traceLabel() const;
    void render();

    std::function<void()> m_onLoggedIn;
    Neighbours m_neighbours;

    TextController* m_email;
    TextController* m_password;
    TextController* m_inviteCode;
    TextController* m_code;
    TextController* m_newPassword;

    AuthMode m_mode = AuthMode::login;
    bool m_submitting = false;
    bool m_sendingCode = false;
    int m_resendCountdown = 0;
    TimerHandle m_resendTimer;
    bool m_passwordVisible = false;
    bool m_rememberMe = false;
    bool m_rememberTouched = false;
    std::optional<QString> m_message;
    std::optional<QString> m_diagnostics;
    bool m_qrPanelVisible = false;
    Future<void> m_rememberedLoad = Future<void>::ready();
    bool m_applyingRemembered = false;
    int m_editGeneration = 0;
    bool m_submitPending = false;
    QString m_lastEmail;
    QString m_lastPassword;
    bool m_registerFallbackQueued = false;

    ThemedLabel* m_title;
    QWidget* m_card;
    SegmentedTabButton* m_loginTab;
    SegmentedTabButton* m_registerTab;
    ThemedTextField* m_emailField;
    LoginFields* m_loginFields;
    RegisterFields* m_registerFields;
    ResetPasswordFields* m_resetFields;
    AuthMessageBox* m_messageBox;
    AuthSubmitButton* m_submitButton;
    AuthTextButton* m_backToLogin;
    DialogActionButton* m_qrButton;
    QWidget* m_qrPanel = nullptr;
};
