#pragma once

// The register mode's fields: the invite code and the e-mail code when the service asks for
// them, and the password; or only the reCAPTCHA warning when reCAPTCHA blocks registration.

#include <QWidget>

#include <functional>

class AuthCodeField;
class AuthPasswordField;
class TextController;
class ThemedLabel;
class ThemedTextField;

class RegisterFields : public QWidget {
    Q_OBJECT
public:
    struct Controllers {
        TextController* inviteCode;
        TextController* code;
        TextController* password;
    };
    RegisterFields(Controllers controllers, std::function<void()> onSendCode, std::function<void(bool)> onPasswordVisibleChanged,
        QWidget* parent = nullptr);

    struct Inputs {
        bool showInviteCode = true;
        bool showEmailCode = false;
        bool recaptchaBlocks = false;
        QString recaptchaMessage;
        bool sendingCode = false;
        int resendCountdown = 0;
        bool passwordVisible = false;
    };
    void update(const Inputs& inputs);

private:
    ThemedTextField* m_invite;
    AuthCodeField* m_code;
    AuthPasswordField* m_password;
    QWidget* m_warning;
    ThemedLabel* m_warningText;
};
