#include "app/pages/tools/debug_access_dialog.h"

#include "app/runtime/spawn.h"
#include "app/shell/dialog_keys.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/modal_route.h"
#include "app/telemetry/debug_log_view.h"
#include "app/telemetry/screens/debug_log_texts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

DebugAccessDialog::DebugAccessDialog(Verify verify, DebugGrantScope::Sources scope, bool chinese, QWidget* parent)
    : QWidget(parent)
    , m_verify(std::move(verify))
    , m_scope(std::move(scope))
    , m_chinese(chinese)
{
    setObjectName(QStringLiteral("debug_access_dialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* title = new ThemedLabel(AppLocalizations::of().verifyDebugAccess(), role::of(&AppColors::textPrimary), 20, 700, this);
    title->setWordWrap(true);
    column->addWidget(title);
    auto* text = new ThemedLabel(AppLocalizations::of().enterTheCurrent2faCode(), role::of(&AppColors::textSecondary), 14, 400, this);
    text->setWordWrap(true);
    column->addWidget(text);

    m_code = new AppTextField(this);
    m_code->setObjectName(QStringLiteral("debug_access_code"));
    m_code->setPlaceholderText(AppLocalizations::of().n6DigitCode());
    m_code->setMaxLength(6);
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    m_code->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), m_code));
    connect(m_code, &QLineEdit::returnPressed, this, [this] {
        if (!m_busy)
            this->verify();
    });
    column->addWidget(m_code);
    m_errorLabel = new ThemedLabel(QString(), role::of(&AppColors::danger), 13, 400, this);
    m_errorLabel->setObjectName(QStringLiteral("debug_access_error"));
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setWordWrap(true);
    column->addWidget(m_errorLabel);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    m_cancel = new QPushButton(AppLocalizations::of().cancelAction(), this);
    m_cancel->setObjectName(QStringLiteral("debug_access_cancel"));
    m_cancel->setMinimumHeight(44);
    applyButtonLook(m_cancel, ButtonLook::outlined);
    markDialogAction(m_cancel, DialogActionRole::reject);
    connect(m_cancel, &QPushButton::clicked, this, [this] { close({}); });
    m_verifyButton = new QPushButton(AppLocalizations::of().verify(), this);
    m_verifyButton->setObjectName(QStringLiteral("debug_access_verify"));
    m_verifyButton->setMinimumHeight(44);
    applyButtonLook(m_verifyButton, ButtonLook::filled);
    markDialogAction(m_verifyButton, DialogActionRole::accept);
    connect(m_verifyButton, &QPushButton::clicked, this, &DebugAccessDialog::verify);
    buttons->addWidget(m_cancel, 1);
    buttons->addWidget(m_verifyButton, 1);
    column->addLayout(buttons);
    render();
    m_code->setFocus();
}

void DebugAccessDialog::open(const QWidget* context, Verify verify, DebugGrantScope::Sources scope, bool chinese, Done done)
{
    auto* dialog = new DebugAccessDialog(std::move(verify), std::move(scope), chinese);
    const std::shared_ptr<std::optional<DebugAccessResult>> result = dialog->m_result;
    ShownDialog shown = showAppDialog(context, dialog, false);
    if (!shown.route) {
        delete dialog;
        done({});
        return;
    }
    connect(dialog, &DebugAccessDialog::finished, shown.route, [route = QPointer<ModalRoute>(shown.route)] {
        if (route && !route->isClosed())
            route->close();
    });
    connect(shown.route, &ModalRoute::closed, shown.route, [result, done = std::move(done)] { done(*result); });
    dialog->m_code->setFocus();
}

void DebugAccessDialog::render()
{
    m_errorLabel->setText(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
    m_cancel->setEnabled(!m_busy);
    m_verifyButton->setEnabled(!m_busy);
    m_verifyButton->setText(m_busy ? QStringLiteral("…") : AppLocalizations::of().verify());
}

void DebugAccessDialog::close(std::optional<DebugAccessResult> result)
{
    *m_result = std::move(result);
    emit finished();
}

void DebugAccessDialog::verify()
{
    if (m_busy)
        return;
    const QString code = m_code->text().trimmed();
    if (code.size() != 6) {
        // A wrong-length code never reaches the service.
        m_error = AppLocalizations::of().enterThe6DigitCode();
        render();
        return;
    }
    spawn(runVerify(code), QStringLiteral("debug access check"));
}

QCoro::Task<void> DebugAccessDialog::runVerify(QString code)
{
    QPointer<DebugAccessDialog> self(this);
    m_busy = true;
    m_error.reset();
    render();
    const DebugGrantScope::Sources sources = m_scope;
    std::optional<DebugGrantScope> scope;
    DebugTokenGrant grant;
    std::exception_ptr failure;
    try {
        scope = DebugGrantScope::current(sources);
        QCoro::Task<DebugTokenGrant> check = m_verify(code);
        grant = co_await std::move(check);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    m_busy = false;
    if (failure)
        m_error = DebugLogView::describeVerifyError(failure, debugVerifyErrorTexts(m_chinese));
    else if (!scope->stillCurrent(sources))
        m_error = AppLocalizations::of().accountOrAirportChangedVerify();
    else if (!grant.isValid())
        m_error = AppLocalizations::of().theCodeIsInvalidOr();
    else {
        close(DebugAccessResult { grant, *scope });
        co_return;
    }
    render();
}
