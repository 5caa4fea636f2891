#pragma once

// The reset mode's fields: the one-time code and the new password, only when the service
// offers code sending; otherwise nothing (the e-mail alone is sent).

#include <QWidget>

#include <functional>

class AuthCodeField;
class AuthPasswordField;
class TextController;

class ResetPasswordFields : public QWidget {
    Q_OBJECT
public:
    ResetPasswordFields(TextController* code, TextController* newPassword, std::function<void()> onSendCode,
        std::function<void(bool)> onPasswordVisibleChanged, QWidget* parent = nullptr);

    void update(bool codeAvailable, bool sendingCode, int resendCountdown, bool passwordVisible);

private:
    AuthCodeField* m_code;
    AuthPasswordField* m_newPassword;
};
