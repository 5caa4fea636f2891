#pragma once

// The one-time code input with its send button: "Send Code", "Sending…" while a code is being
// sent, or the seconds left before the next one ("57s").

#include <QWidget>

#include <functional>

class AppTextField;
class AuthTextButton;
class ThemedTextField;

class AuthCodeField : public QWidget {
    Q_OBJECT
public:
    AuthCodeField(const QString& key, std::function<void()> onSendCode, QWidget* parent = nullptr);

    void setSendState(bool sendingCode, int resendCountdown);
    AppTextField* field() const;
    AuthTextButton* sendButton() const { return m_send; }

private:
    ThemedTextField* m_frame;
    AuthTextButton* m_send;
    std::function<void()> m_onSendCode;
};
