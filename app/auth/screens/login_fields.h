#pragma once

// The login mode's fields: the password, the remember-account row and, when the service
// offers it, the forgot-password link.

#include <QWidget>

#include <functional>

class AuthPasswordField;
class AuthTextButton;
class QCheckBox;
class TextController;

class LoginFields : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(bool)> onPasswordVisibleChanged;
        std::function<void(bool)> onRememberChanged;
        std::function<void()> onForgotPassword;
    };
    LoginFields(TextController* password, Callbacks callbacks, QWidget* parent = nullptr);

    void update(bool passwordVisible, bool rememberMe, bool forgotPasswordAvailable);
    AuthPasswordField* passwordField() const { return m_password; }

private:
    Callbacks m_callbacks;
    AuthPasswordField* m_password;
    QCheckBox* m_remember;
    AuthTextButton* m_forgot;
    bool m_updating = false;
};
