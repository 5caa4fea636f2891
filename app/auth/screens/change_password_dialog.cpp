#include "app/auth/screens/change_password_dialog.h"
#include "app/shell/kit/tap_options.h"

#include "app/auth/screens/auth_password_field.h"
#include "app/auth/screens/auth_submit_button.h"
#include "app/runtime/exception_message.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/themed_text_field.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/modal_route.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr int kMinimumPasswordLength = 6;

ThemedLabel* fieldError(QWidget* parent, const QString& key)
{
    auto* label = new ThemedLabel({}, role::of(&AppColors::danger), 12, 400, parent);
    label->setObjectName(key);
    label->setTextFormat(Qt::PlainText);
    label->hide();
    return label;
}

void showFieldError(ThemedLabel* label, const QString& text)
{
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

} // namespace

ChangePasswordDialog::ChangePasswordDialog(OnSubmit onSubmit, QWidget* parent)
    : QWidget(parent)
    , m_onSubmit(std::move(onSubmit))
{
    setObjectName(QStringLiteral("change_password_dialog"));
    const AppLocalizations& l10n = AppLocalizations::of(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("change_password_scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    m_content = content;
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(new IconView(AppIcon::lock, 22, role::of(&AppColors::accent), content));
    titleRow->addWidget(new ThemedLabel(l10n.changePassword(), role::of(&AppColors::textPrimary), 18, 600, content), 1);
    auto* closeButton = new TapSurface(new IconView(AppIcon::close, 20, role::of(&AppColors::textSecondary)),
        tapOptions([this] { close({}); }, 16, 32, l10n.cancel()), content);
    closeButton->setObjectName(QStringLiteral("change_password_close"));
    titleRow->addWidget(closeButton);
    column->addLayout(titleRow);

    m_errorBox = new QWidget(content);
    m_errorBox->setObjectName(QStringLiteral("change_password_error_box"));
    auto* errorRow = new QHBoxLayout(m_errorBox);
    errorRow->setContentsMargins(0, 0, 0, 0);
    errorRow->addWidget(new IconView(AppIcon::errorOutline, 18, role::of(&AppColors::danger), m_errorBox), 0, Qt::AlignTop);
    m_errorLabel = new ThemedLabel({}, role::of(&AppColors::danger), 13, 400, m_errorBox);
    m_errorLabel->setObjectName(QStringLiteral("change_password_error_text"));
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setWordWrap(true);
    errorRow->addWidget(m_errorLabel, 1);
    column->addWidget(m_errorBox);

    const auto addField = [&](const QString& label, const QString& key, ThemedLabel*& error) {
        // The field's own label names it; each field's eye flips its own visibility.
        auto* field = new AuthPasswordField(
            label, key,
            [this, key](bool visible) {
                if (auto* f = findChild<AuthPasswordField*>(key + QStringLiteral("_box")))
                    f->setTextVisible(visible);
            },
            content);
        field->setObjectName(key + QStringLiteral("_box"));
        column->addWidget(field);
        error = fieldError(content, key + QStringLiteral("_error"));
        column->addWidget(error);
        return field;
    };
    m_current = addField(l10n.password(), QStringLiteral("change_password_current_field"), m_currentError);
    m_new = addField(l10n.newPassword(), QStringLiteral("change_password_new_field"), m_newError);
    m_confirm = addField(l10n.confirmPassword(), QStringLiteral("change_password_confirm_field"), m_confirmError);

    auto* buttons = new QHBoxLayout;
    auto* cancel = new DialogActionButton(
        l10n.cancel(), [this] { close({}); }, false, false, content);
    cancel->setObjectName(QStringLiteral("change_password_cancel"));
    m_submitButton = new AuthSubmitButton(QStringLiteral("change_password_submit"), content);
    buttons->addWidget(cancel, 1);
    buttons->addWidget(m_submitButton, 1);
    column->addLayout(buttons);
    render();
}

Future<QVariant> ChangePasswordDialog::open(const QWidget* context, OnSubmit onSubmit)
{
    auto* dialog = new ChangePasswordDialog(std::move(onSubmit));
    ShownDialog shown = showAppDialog(context, dialog, true);
    if (shown.route) {
        shown.route->panel()->setObjectName(QStringLiteral("change_password_dialog_surface"));
        connect(dialog, &ChangePasswordDialog::finished, shown.route, [route = QPointer<ModalRoute>(shown.route)](const QVariant& result) {
            if (route && !route->isClosed())
                route->close(result);
        });
    }
    return shown.result;
}

void ChangePasswordDialog::close(const QVariant& result)
{
    Q_EMIT finished(result);
}

bool ChangePasswordDialog::validate()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const QString current = m_current->field()->text();
    const QString next = m_new->field()->text();
    const QString confirm = m_confirm->field()->text();
    // Lengths in UTF-16 code units; nothing is trimmed.
    const QString currentError = current.isEmpty() ? l10n.enterPasswordPrompt() : QString();
    const QString newError = next.isEmpty()    ? l10n.enterPasswordPrompt()
        : next.size() < kMinimumPasswordLength ? l10n.passwordTooShort()
                                               : QString();
    const QString confirmError = confirm.isEmpty() ? l10n.enterPasswordPrompt() : confirm != next ? l10n.passwordsDoNotMatch() : QString();
    showFieldError(m_currentError, currentError);
    showFieldError(m_newError, newError);
    showFieldError(m_confirmError, confirmError);
    updateGeometry();
    return currentError.isEmpty() && newError.isEmpty() && confirmError.isEmpty();
}

void ChangePasswordDialog::submit()
{
    if (m_submitting || !validate())
        return;
    spawn(runSubmit(), QStringLiteral("change password"));
}

QString ChangePasswordDialog::failureText(const std::exception_ptr& error, const QString& traceLabel)
{
    const QString text = exceptionMessage(error, QStringLiteral("Unknown error")).replace(QStringLiteral("Exception: "), QString());
    if (traceIdInMessage(text))
        return text;
    const UserVisibleError presented = presentUserVisibleError(error, QStringLiteral("change-password"));
    return text + QLatin1Char('\n') + traceLabel + QStringLiteral(": ") + presented.traceId;
}

QCoro::Task<void> ChangePasswordDialog::runSubmit()
{
    QPointer<ChangePasswordDialog> self(this);
    m_submitting = true;
    m_errorText.reset();
    render();
    std::exception_ptr failure;
    try {
        co_await m_onSubmit(m_current->field()->text(), m_new->field()->text());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        close(true); // submitting stays set until the dialog is gone
        co_return;
    }
    m_errorText = failureText(failure, traceIdLabel());
    m_submitting = false;
    render();
}

QSize ChangePasswordDialog::sizeHint() const
{
    return m_content->sizeHint();
}

void ChangePasswordDialog::render()
{
    m_errorBox->setVisible(m_errorText.has_value());
    updateGeometry();
    m_errorLabel->setText(m_errorText.value_or(QString()));
    m_submitButton->setState(
        AppLocalizations::of(this).confirm(), m_submitting, m_submitting ? std::function<void()>() : [this] { submit(); });
}
