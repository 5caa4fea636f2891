#pragma once

// Asks for the user's current 6-digit two-factor code and checks it with the service; closes
// with the grant and the scope it was checked for, or with nothing when cancelled. A failed
// check stays in the dialog as its error text, so the user can try again.
//
// Keys (objectName): "debug_access_dialog", "debug_access_code", "debug_access_error",
// "debug_access_cancel", "debug_access_verify".
//
// Threads: main thread. A check that returns after the dialog is gone touches nothing.

#include "app/presenters/tools/debug_grant_scope.h"
#include "app/telemetry/debug_token_grant.h"

#include <qcoro/qcorotask.h>

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

struct DebugAccessResult {
    DebugTokenGrant grant;
    DebugGrantScope scope;
};

class DebugAccessDialog : public QWidget {
    Q_OBJECT
public:
    using Verify = std::function<QCoro::Task<DebugTokenGrant>(QString code)>;
    using Done = std::function<void(std::optional<DebugAccessResult>)>;

    DebugAccessDialog(Verify verify, DebugGrantScope::Sources scope, bool chinese, QWidget* parent = nullptr);

    // Shows the dialog above context; done runs once, when it closes (at once with nothing
    // when there is no navigator to show it on).
    static void open(const QWidget* context, Verify verify, DebugGrantScope::Sources scope, bool chinese, Done done);

    void verify();
    bool busy() const { return m_busy; }

signals:
    void finished();

private:
    QCoro::Task<void> runVerify(QString code);
    void render();
    void close(std::optional<DebugAccessResult> result);

    Verify m_verify;
    DebugGrantScope::Sources m_scope;
    bool m_chinese;
    bool m_busy = false;
    std::optional<QString> m_error;
    std::shared_ptr<std::optional<DebugAccessResult>> m_result = std::make_shared<std::optional<DebugAccessResult>>();
    QLineEdit* m_code = nullptr;
    QLabel* m_errorLabel = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_verifyButton = nullptr;
};
