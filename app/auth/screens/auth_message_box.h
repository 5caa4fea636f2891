#pragma once

// The sign-in card's message: the text centred in the error colour and, when there are
// diagnostics, a copy button below it.

#include <QWidget>

#include <functional>

class AuthTextButton;
class ThemedLabel;

class AuthMessageBox : public QWidget {
    Q_OBJECT
public:
    AuthMessageBox(std::function<void()> onCopy, QWidget* parent = nullptr);

    void setMessage(const QString& message, const QString& diagnostics, const QString& copyLabel);
    QString message() const;

private:
    ThemedLabel* m_text;
    AuthTextButton* m_copy;
};
