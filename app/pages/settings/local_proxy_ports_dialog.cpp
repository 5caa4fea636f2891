/*
 * Builds the port form once in the constructor and leaves everything that changes to render(),
 * which derives it from the two text fields, m_saveError and m_busy. Both fields are parsed
 * together on each edit, so the error under one can depend on the other. save() and reset() start
 * coroutines that raise m_busy, wait for the settings write and then either close the dialog with
 * true or show the failure and accept input again. The dialog can close or be destroyed during
 * that wait, so both coroutines check for this before they touch a member.
 */
#include "app/pages/settings/local_proxy_ports_dialog.h"

#include "app/presenters/settings/listener_port_input.h"
#include "app/presenters/settings/settings_writes.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_switch.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/storage/settings_keys.h"
#include "app/storage/settings_service.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace {

// Limits typing to at most five digits and nothing more: empty text and 99999 both get through
// here, and the range is judged by the parse in render().
AppTextField* portField(const QString& key, const QString& text, QWidget* parent)
{
    auto* field = new AppTextField(parent);
    field->setObjectName(key);
    field->setText(text);
    field->setMaxLength(5);
    field->setInputMethodHints(Qt::ImhDigitsOnly);
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), field));
    return field;
}

// Starts empty; render() sets the text and hides the line when there is no error, so it then takes
// no room in the column.
ThemedLabel* errorLine(const QString& key, QWidget* parent)
{
    auto* label = new ThemedLabel(QString(), role::of(&AppColors::danger), 12, 400, parent);
    label->setObjectName(key);
    label->setWordWrap(true);
    return label;
}

} // namespace

LocalProxyPortsDialog::LocalProxyPortsDialog(SettingsService& settings, QWidget* page, QWidget* parent)
    : SettingsDialog(parent)
    , m_settings(settings)
    , m_page(page)
{
    setObjectName(QStringLiteral("local_ports_dialog"));
    const AppLocalizations& l = AppLocalizations::of(page);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);
    column->addWidget(settingsDialogTitle(l.localProxyPorts(), this));

    auto* switchRow = new QHBoxLayout;
    auto* switchTexts = new QVBoxLayout;
    switchTexts->setSpacing(2);
    switchTexts->addWidget(new ThemedLabel(l.settingsSocks5Proxy(), role::of(&AppColors::textPrimary), 14, 600, this));
    auto* switchHint = new ThemedLabel(l.settingsSocks5ProxyHint(), role::of(&AppColors::textSecondary), 12, 400, this);
    switchHint->setWordWrap(true);
    switchTexts->addWidget(switchHint);
    switchRow->addLayout(switchTexts, 1);
    m_socksSwitch = new AppSwitch(this);
    m_socksSwitch->setObjectName(QStringLiteral("local_ports_socks_switch"));
    m_socksSwitch->setAccessibleName(l.settingsSocks5Proxy());
    // The dialog connects nothing to the switch. Its state is read when save() starts, so toggling
    // it neither runs render() nor affects whether Save is enabled.
    m_socksSwitch->setChecked(settings.socksProxyEnabled());
    switchRow->addWidget(m_socksSwitch, 0, Qt::AlignVCenter);
    column->addLayout(switchRow);

    column->addWidget(new ThemedLabel(l.socks5Port(), role::of(&AppColors::textSecondary), 12, 600, this));
    m_socks = portField(QStringLiteral("local_ports_socks"), QString::number(settings.socksPort()), this);
    column->addWidget(m_socks);
    m_socksError = errorLine(QStringLiteral("local_ports_socks_error"), this);
    column->addWidget(m_socksError);
    column->addWidget(new ThemedLabel(l.httpPort(), role::of(&AppColors::textSecondary), 12, 600, this));
    m_http = portField(QStringLiteral("local_ports_http"), QString::number(settings.httpPort()), this);
    column->addWidget(m_http);
    m_httpError = errorLine(QStringLiteral("local_ports_http_error"), this);
    column->addWidget(m_httpError);
    auto* hint = new ThemedLabel(l.portsRangeHint(), role::of(&AppColors::textSecondary), 12, 400, this);
    hint->setWordWrap(true);
    column->addWidget(hint);
    auto* note = new ThemedLabel(l.changesApplyNextConnect(), role::of(&AppColors::textMuted), 12, 400, this);
    QFont italic = note->font();
    italic.setItalic(true);
    note->setFont(italic);
    note->setWordWrap(true);
    column->addWidget(note);

    m_reset = new DialogActionButton(
        l.resetPortsToDefaults(), [this] { reset(); }, false, false, this);
    m_reset->setObjectName(QStringLiteral("local_ports_reset"));
    column->addWidget(m_reset);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    auto* cancel = new DialogActionButton(
        l.cancel(), [this] { finish(false); }, false, false, this);
    cancel->setObjectName(QStringLiteral("local_ports_cancel"));
    m_save = new DialogActionButton(
        l.save(), [this] { save(); }, true, false, this);
    m_save->setObjectName(QStringLiteral("local_ports_save"));
    actions->addWidget(cancel, 1);
    actions->addWidget(m_save, 1);
    column->addLayout(actions);

    // Connected after every widget exists, because render() uses both fields, both error lines and
    // both buttons. The initial setText() calls therefore trigger nothing, and the call below sets
    // the first state.
    connect(m_socks, &QLineEdit::textChanged, this, [this] { render(); });
    connect(m_http, &QLineEdit::textChanged, this, [this] { render(); });
    render();
}

Future<QVariant> LocalProxyPortsDialog::open(QWidget* page, SettingsService& settings)
{
    return SettingsDialog::show(page, new LocalProxyPortsDialog(settings, page), 420);
}

void LocalProxyPortsDialog::render()
{
    // The page may be destroyed before the dialog, so the dialog itself is the fallback for
    // looking up texts.
    const AppLocalizations& l = AppLocalizations::of(m_page ? m_page.data() : this);
    const ListenerPortInput input = ListenerPortInput::parse(m_socks->text(), m_http->text());
    // A blank field skips the range message, so clearing it to type a new port shows no range
    // error. With 80 in a field its own range message appears; with 21080 in both, each field
    // reports the clash.
    const auto fieldError = [&](const QString& text, const std::optional<int>& port) -> QString {
        if (!text.trimmed().isEmpty() && !port)
            return l.portRangeInvalid();
        if (input.clash())
            return l.portsMustDiffer();
        return QString();
    };
    QString socksError = fieldError(m_socks->text(), input.socks);
    // A failed write is shown under the SOCKS field, and gives way to that field's own input
    // error. The message outlasts edits, because m_saveError is cleared when the next save or
    // reset starts.
    if (socksError.isEmpty() && m_saveError)
        socksError = *m_saveError;
    const QString httpError = fieldError(m_http->text(), input.http);
    m_socksError->setText(socksError);
    m_socksError->setVisible(!socksError.isEmpty());
    m_socks->setError(!socksError.isEmpty());
    m_httpError->setText(httpError);
    m_httpError->setVisible(!httpError.isEmpty());
    m_http->setError(!httpError.isEmpty());
    m_reset->setSurfaceEnabled(!m_busy);
    // Reset stays available with invalid text in the fields, since it uses neither of them; Save
    // needs a valid pair.
    m_save->setSurfaceEnabled(input.valid() && !m_busy);
}

void LocalProxyPortsDialog::save()
{
    const ListenerPortInput input = ListenerPortInput::parse(m_socks->text(), m_http->text());
    // The method is public, so it repeats the button's conditions. The validity test also protects
    // the two dereferences below.
    if (m_busy || !input.valid())
        return;
    // A QCoro task runs at once up to its first suspension, so m_busy is already set when this
    // returns and a second call is turned away.
    spawn(runSave(*input.socks, *input.http, m_socksSwitch->isChecked()), QStringLiteral("local proxy ports save"));
}

void LocalProxyPortsDialog::reset()
{
    if (m_busy)
        return;
    spawn(runReset(), QStringLiteral("local proxy ports reset"));
}

QCoro::Task<void> LocalProxyPortsDialog::runSave(int socks, int http, bool socksEnabled)
{
    const QPointer<LocalProxyPortsDialog> self(this);
    m_busy = true;
    m_saveError.reset();
    render();
    bool failed = false;
    try {
        co_await saveLocalProxyPorts(m_settings, socks, http, socksEnabled);
    } catch (...) {
        // Only noted here: reporting it needs a live dialog, which is checked first.
        failed = true;
    }
    // The order matters, as isOpen() may not be called on a destroyed dialog. Cancel stays enabled
    // during the write; closing that way skips the toast and the error, but does not take the
    // write back.
    if (!self || !isOpen())
        co_return;
    if (failed) {
        m_busy = false;
        m_saveError = AppLocalizations::of(m_page ? m_page.data() : this).settingsSaveFailed();
        render();
        co_return;
    }
    // Copied out of the member so that nothing after finish() depends on the dialog still
    // existing. m_busy stays set on success, which keeps out another save.
    const QPointer<QWidget> page = m_page;
    finish(true);
    if (page)
        showSuccessToast(page, AppLocalizations::of(page).settingsPortsSaved());
}

// Follows the same steps as runSave() but passes no field values. Success closes the dialog, so
// the fields are not refilled with the defaults.
QCoro::Task<void> LocalProxyPortsDialog::runReset()
{
    const QPointer<LocalProxyPortsDialog> self(this);
    m_busy = true;
    m_saveError.reset();
    render();
    bool failed = false;
    try {
        co_await resetLocalProxyPorts(m_settings);
    } catch (...) {
        failed = true;
    }
    if (!self || !isOpen())
        co_return;
    if (failed) {
        m_busy = false;
        m_saveError = AppLocalizations::of(m_page ? m_page.data() : this).settingsResetFailed();
        render();
        co_return;
    }
    const QPointer<QWidget> page = m_page;
    finish(true);
    if (page)
        showSuccessToast(page, AppLocalizations::of(page).settingsPortsReset());
}
