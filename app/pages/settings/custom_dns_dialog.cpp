/*
 * Lets the user edit up to two DNS servers and stores them. The constructor fills the fields from
 * the settings; save() checks both entries together and starts runSave(), which writes them and
 * closes the dialog on success. Error display goes through setError(), and m_busy keeps a second
 * save from starting while one is being written.
 */
#include "app/pages/settings/custom_dns_dialog.h"

#include "app/nodes/config/dns_server_input.h"
#include "app/presenters/settings/settings_writes.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/storage/settings_service.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

CustomDnsDialog::CustomDnsDialog(SettingsService& settings, QWidget* page, QWidget* parent)
    : SettingsDialog(parent)
    , m_settings(settings)
    , m_page(page)
{
    setObjectName(QStringLiteral("custom_dns_dialog"));
    const AppLocalizations& l = AppLocalizations::of(page);
    const QStringList stored = settings.customDnsServers();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);
    column->addWidget(settingsDialogTitle(l.settingsCustomDnsServers(), this));
    auto* hint = new ThemedLabel(l.settingsDnsHint(), role::of(&AppColors::textSecondary), 13, 400, this);
    hint->setWordWrap(true);
    column->addWidget(hint);

    column->addWidget(new ThemedLabel(l.settingsDnsServer1(), role::of(&AppColors::textSecondary), 12, 600, this));
    m_first = new AppTextField(this);
    m_first->setObjectName(QStringLiteral("custom_dns_first"));
    // value() gives an empty string past the end of the list, so a stored list with one entry or
    // none needs no size check.
    m_first->setText(stored.value(0));
    column->addWidget(m_first);
    m_error = new ThemedLabel(QString(), role::of(&AppColors::danger), 12, 400, this);
    m_error->setObjectName(QStringLiteral("custom_dns_error"));
    m_error->setWordWrap(true);
    m_error->setTextFormat(Qt::PlainText);
    column->addWidget(m_error);
    column->addWidget(new ThemedLabel(l.settingsDnsServer2(), role::of(&AppColors::textSecondary), 12, 600, this));
    m_second = new AppTextField(this);
    m_second->setObjectName(QStringLiteral("custom_dns_second"));
    m_second->setText(stored.value(1));
    column->addWidget(m_second);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    auto* cancel = new DialogActionButton(
        l.cancel(), [this] { finish(false); }, false, false, this);
    cancel->setObjectName(QStringLiteral("custom_dns_cancel"));
    m_save = new DialogActionButton(
        l.save(), [this] { save(); }, true, false, this);
    m_save->setObjectName(QStringLiteral("custom_dns_save"));
    actions->addWidget(cancel, 1);
    actions->addWidget(m_save, 1);
    column->addLayout(actions);

    // textEdited fires for typing but not for setText, so a reported error stays until the user
    // changes one of the fields.
    connect(m_first, &QLineEdit::textEdited, this, [this] { setError(std::nullopt); });
    connect(m_second, &QLineEdit::textEdited, this, [this] { setError(std::nullopt); });
    setError(std::nullopt);
}

Future<QVariant> CustomDnsDialog::open(QWidget* page, SettingsService& settings)
{
    return SettingsDialog::show(page, new CustomDnsDialog(settings, page), 420);
}

// Uses isHidden, which reflects the label's own state; isVisible would also be false whenever the
// dialog itself is not on screen.
QString CustomDnsDialog::errorText() const
{
    return m_error->isHidden() ? QString() : m_error->text();
}

void CustomDnsDialog::setError(const std::optional<QString>& error)
{
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    // The mark goes on the first field, under which the message stands, even when the second entry
    // is the bad one.
    m_first->setError(error.has_value());
}

void CustomDnsDialog::save()
{
    if (m_busy)
        return;
    const QStringList entries = cleanDnsServerEntries({ m_first->text(), m_second->text() });
    // The first bad entry stops the save before anything is written.
    if (const std::optional<QString> invalid = firstInvalidDnsServer(entries)) {
        setError(AppLocalizations::of(m_page ? m_page.data() : this).settingsDnsInvalid(*invalid));
        return;
    }
    spawn(runSave(entries), QStringLiteral("custom DNS save"));
}

// The list is taken by value so that it lives in the coroutine frame across the wait.
QCoro::Task<void> CustomDnsDialog::runSave(QStringList servers)
{
    // The dialog can be destroyed during the wait. The guard turns null then and must be checked
    // before any member is used again.
    const QPointer<CustomDnsDialog> self(this);
    m_busy = true;
    m_save->setSurfaceEnabled(false);
    bool failed = false;
    // The failure is only noted here, so that both outcomes pass the check below before the dialog
    // is touched.
    try {
        co_await saveCustomDnsServers(m_settings, servers);
    } catch (...) {
        failed = true;
    }
    if (!self || !isOpen())
        co_return;
    m_busy = false;
    m_save->setSurfaceEnabled(true);
    if (failed) {
        // The page may be gone before the dialog; the dialog then supplies the localizations
        // itself.
        setError(AppLocalizations::of(m_page ? m_page.data() : this).settingsSaveFailed());
        co_return;
    }
    finish(true);
}
