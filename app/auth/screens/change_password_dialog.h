#pragma once

// The signed-in user's password change: the current password, the new one and its
// confirmation, checked here before onSubmit runs; closes with true on success and stays
// open with the failure's text and trace id otherwise. Closing while a request runs leaves
// the request running; its outcome no longer touches the dialog.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

class AuthPasswordField;
class AuthSubmitButton;
class ThemedLabel;

class ChangePasswordDialog : public QWidget {
    Q_OBJECT
public:
    using OnSubmit = std::function<QCoro::Task<void>(QString currentPassword, QString newPassword)>;

    explicit ChangePasswordDialog(OnSubmit onSubmit, QWidget* parent = nullptr);

    // Shows the dialog above context (a tap outside dismisses it): true after a change,
    // an invalid value when it was closed otherwise.
    static Future<QVariant> open(const QWidget* context, OnSubmit onSubmit);

    void submit();
    // As tall as its content, so the dialog grows with its messages instead of clipping them.
    QSize sizeHint() const override;
    bool isSubmitting() const { return m_submitting; }
    const std::optional<QString>& errorText() const { return m_errorText; }

    // The text shown for a failed change: the error's text without "Exception: ", with a
    // trace-id line unless it already holds one.
    static QString failureText(const std::exception_ptr& error, const QString& traceLabel);

Q_SIGNALS:
    void finished(const QVariant& result);

private:
    QCoro::Task<void> runSubmit();
    bool validate();
    void render();
    void close(const QVariant& result);

    OnSubmit m_onSubmit;
    QWidget* m_content;
    AuthPasswordField* m_current;
    AuthPasswordField* m_new;
    AuthPasswordField* m_confirm;
    ThemedLabel* m_currentError;
    ThemedLabel* m_newError;
    ThemedLabel* m_confirmError;
    QWidget* m_errorBox;
    ThemedLabel* m_errorLabel;
    AuthSubmitButton* m_submitButton;
    bool m_submitting = false;
    std::optional<QString> m_errorText;
};
