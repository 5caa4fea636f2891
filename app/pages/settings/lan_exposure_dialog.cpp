/*
 * Edits the sharing of the local proxy with the LAN: the switch, the credentials and the
 * connection URLs to copy. open() gathers the stored state and shows the dialog; from then on
 * m_state is a working copy that the handlers change before calling render(), which brings the
 * widgets in line with it. The settings are written by runSave() after Save, while Cancel closes
 * without calling it. The coroutines check after each wait that the page or the dialog they need
 * still exists.
 */
#include "app/pages/settings/lan_exposure_dialog.h"

#include "app/pages/settings/settings_rows.h"
#include "app/presenters/core_state_source.h"
#include "app/presenters/settings/settings_writes.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_switch.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/storage/settings_service.h"
#include "app/system_net/lan/lan_proxy_credential_store.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// The font is replaced after construction, since ThemedLabel sets up its own. Plain text keeps a
// value such as a password with angle brackets from being read as markup.
ThemedLabel* monoLabel(const QString& key, QWidget* parent)
{
    auto* label = new ThemedLabel(QString(), role::of(&AppColors::textPrimary), 13, 500, parent);
    label->setObjectName(key);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    label->setFont(mono);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    alignLeading(label);
    return label;
}

} // namespace

// Builds the widgets empty and leaves their values to render(). The title, the switch and the
// details scroll, while the buttons sit outside the scroll area and stay in reach in a low window.
LanExposureDialog::LanExposureDialog(Sources sources, State state, QWidget* page, QWidget* parent)
    : SettingsDialog(parent)
    , m_s(std::move(sources))
    , m_state(std::move(state))
    , m_page(page)
{
    setObjectName(QStringLiteral("lan_dialog"));
    const AppLocalizations& l = AppLocalizations::of(page);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* body = new QWidget;
    body->setAutoFillBackground(false);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 20, 20, 12);
    column->setSpacing(10);
    column->addWidget(settingsDialogTitle(l.lanProxyExposure(), body));

    auto* switchRow = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new ThemedLabel(l.enableLanExposure(), role::of(&AppColors::textPrimary), 14, 600, body));
    auto* hint = new ThemedLabel(l.lanExposureHint(), role::of(&AppColors::textSecondary), 12, 400, body);
    hint->setWordWrap(true);
    texts->addWidget(hint);
    switchRow->addLayout(texts, 1);
    m_switch = new AppSwitch(body);
    m_switch->setObjectName(QStringLiteral("lan_dialog_switch"));
    m_switch->setAccessibleName(l.enableLanExposure());
    connect(m_switch, &QCheckBox::toggled, this, [this](bool on) { setEnabled(on); });
    switchRow->addWidget(m_switch, 0, Qt::AlignVCenter);
    column->addLayout(switchRow);

    // Holds everything that matters only while sharing is on, so render() can show or hide it as a
    // whole.
    m_details = new QWidget(body);
    auto* details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(8);
    auto* warning = new ThemedLabel(l.lanExposureWarning(), role::of(&AppColors::warning), 12, 500, m_details);
    warning->setWordWrap(true);
    details->addWidget(warning);

    // Takes a function instead of a string, because the text must be read at the click:
    // regenerating the password changes it after the button was made.
    const auto copyButton = [this](const QString& what, std::function<QString()> text) {
        return settingsIconButton(
            QStringLiteral("lan_dialog_copy_") + what, AppIcon::copy, AppLocalizations::of(m_page ? m_page.data() : this).copy(),
            [this, text = std::move(text)] { copy(text()); }, m_details);
    };
    const auto infoRow = [&](const QString& label, QWidget* value, QList<QWidget*> buttons) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* name = new ThemedLabel(label, role::of(&AppColors::textSecondary), 12, 600, m_details);
        name->setMinimumWidth(90);
        row->addWidget(name);
        row->addWidget(value, 1);
        for (QWidget* button : buttons)
            row->addWidget(button);
        details->addLayout(row);
    };
    m_address = monoLabel(QStringLiteral("lan_dialog_address"), m_details);
    m_addressCopy = copyButton(QStringLiteral("address"), [this] { return m_lanAddress.value_or(QString()); });
    infoRow(l.lanAddress(), m_address, { m_addressCopy });
    m_user = monoLabel(QStringLiteral("lan_dialog_user"), m_details);
    infoRow(l.username(), m_user, { copyButton(QStringLiteral("user"), [this] { return m_state.credentials.user; }) });
    m_password = monoLabel(QStringLiteral("lan_dialog_password"), m_details);
    m_toggle = settingsIconButton(
        QStringLiteral("lan_dialog_password_toggle"), AppIcon::visibility, l.settingsShowPassword(), [this] { togglePassword(); },
        m_details);
    QWidget* regenerateButton = settingsIconButton(
        QStringLiteral("lan_dialog_regenerate"), AppIcon::refresh, l.regeneratePassword(), [this] { regenerate(); }, m_details);
    // Copies the password from the state and not from the label, which shows a masked text by
    // default.
    infoRow(l.password(), m_password,
        { copyButton(QStringLiteral("password"), [this] { return m_state.credentials.pass; }), m_toggle, regenerateButton });
    auto* urlWarning = new ThemedLabel(l.lanUrlPasswordWarning(), role::of(&AppColors::warning), 12, 500, m_details);
    urlWarning->setWordWrap(true);
    details->addWidget(urlWarning);
    auto* urlLine = new ThemedLabel(l.lanConnectionUrl(), role::of(&AppColors::textSecondary), 12, 400, m_details);
    urlLine->setWordWrap(true);
    details->addWidget(urlLine);
    m_socksUrl = monoLabel(QStringLiteral("lan_dialog_socks_url"), m_details);
    infoRow(QStringLiteral("SOCKS5"), m_socksUrl, { copyButton(QStringLiteral("socks_url"), [this] { return socksUrl(); }) });
    m_httpUrl = monoLabel(QStringLiteral("lan_dialog_http_url"), m_details);
    infoRow(QStringLiteral("HTTP"), m_httpUrl, { copyButton(QStringLiteral("http_url"), [this] { return httpUrl(); }) });
    column->addWidget(m_details);

    auto* note = new ThemedLabel(l.changesApplyNextConnectSettings(), role::of(&AppColors::textMuted), 12, 400, body);
    QFont italic = note->font();
    italic.setItalic(true);
    note->setFont(italic);
    column->addWidget(note);
    column->addStretch(1);

    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(20, 0, 20, 20);
    actions->setSpacing(8);
    auto* cancel = new DialogActionButton(
        l.cancel(), [this] { finish(false); }, false, false, this);
    cancel->setObjectName(QStringLiteral("lan_dialog_cancel"));
    m_save = new DialogActionButton(
        l.save(), [this] { save(); }, true, false, this);
    m_save->setObjectName(QStringLiteral("lan_dialog_save"));
    actions->addWidget(cancel, 1);
    actions->addWidget(m_save, 1);
    outer->addLayout(actions);

    // The lookup is local and quick; it runs once per dialog.
    const QList<NetworkInterfaceAddresses> interfaces = m_s.interfaces ? m_s.interfaces() : systemNetworkInterfaces();
    m_lanAddress = pickLanAddress(interfaces);
    // Measured before render() can hide the details, so there is room for them when sharing is
    // switched on later. A content height of 500 gives a minimum of 580; one of 700 would give 780
    // and is held at 640.
    setMinimumHeight(qMin(640, body->sizeHint().height() + 80));
    // Must come last: it uses the address found above and nearly all the widgets made before it.
    render();
}

Future<void> LanExposureDialog::open(QWidget* page, Sources sources)
{
    // The lambda captures nothing and gets its data as parameters, which are kept in the coroutine
    // frame. Captures would live in the temporary lambda object and be gone after the first
    // suspension.
    return toFuture([](QPointer<QWidget> page, Sources sources) -> QCoro::Task<void> {
        State state;
        state.enabled = sources.settings->lanProxyEnabled();
        LanProxyCredentialStore store(*sources.secrets);
        if (const std::optional<LanProxyCredentials> stored = co_await store.read())
            state.credentials = *stored;
        // The page can be closed while the credentials are being read; no dialog is shown then.
        if (!page)
            co_return;
        // Sharing that is already on needs a password to show. The credentials obtained here are
        // marked as changed so that Save hands them on for storing.
        if (state.enabled && state.credentials.pass.isEmpty()) {
            state.credentials = co_await store.readOrGenerate();
            state.credentialsChanged = true;
            if (!page)
                co_return;
        }
        state.socksPort = sources.settings->socksPort();
        state.httpPort = sources.settings->httpPort();
        Future<QVariant> closed = SettingsDialog::show(page, new LanExposureDialog(sources, state, page), 520);
        // Keeps the returned future pending until the one from show() resolves.
        co_await closed;
    }(QPointer<QWidget>(page), std::move(sources)));
}

// Carries the real password, as it is meant for the copy button; the label gets a masked version
// from render(). Without a detected address a placeholder stands in for the host.
QString LanExposureDialog::socksUrl() const
{
    return lanShareUrl(QStringLiteral("socks5"), m_state.credentials.user, m_state.credentials.pass, lanHostOrPlaceholder(m_lanAddress),
        m_state.socksPort, false);
}

QString LanExposureDialog::httpUrl() const
{
    return lanShareUrl(QStringLiteral("http"), m_state.credentials.user, m_state.credentials.pass, lanHostOrPlaceholder(m_lanAddress),
        m_state.httpPort, false);
}

// Writes the whole state to the widgets each time, so a handler need not know which of them depend
// on the field it changed. It can be called repeatedly, as it leaves m_state alone.
void LanExposureDialog::render()
{
    const AppLocalizations& l = AppLocalizations::of(m_page ? m_page.data() : this);
    {
        // Without the blocker, setting the switch would emit toggled and run setEnabled(), which
        // calls render() again. This way the handler reacts to the user only.
        const QSignalBlocker quiet(m_switch);
        m_switch->setChecked(m_state.enabled);
    }
    m_switch->setEnabled(!m_switchingOn);
    m_details->setVisible(m_state.enabled);
    if (m_lanAddress) {
        m_address->setText(*m_lanAddress);
        // Borrows the fixed-width font from the user label for a real address; the sentence shown
        // when none was found uses the dialog's normal font.
        m_address->setFont(m_user->font());
    } else {
        m_address->setText(l.lanAddressNotDetected());
        m_address->setFont(font());
    }
    m_addressCopy->setVisible(m_lanAddress.has_value());
    m_user->setText(m_state.credentials.user);
    const bool masked = !m_passwordShown;
    // The same flag masks the password here and in both URLs below, so hiding it leaves no
    // readable copy in the details.
    m_password->setText(masked ? maskedLanPassword(m_state.credentials.pass) : m_state.credentials.pass);
    m_toggle->setToolTip(m_passwordShown ? l.settingsHidePassword() : l.settingsShowPassword());
    // The toggle is a generic icon button, so its icon has to be looked up, and the button may
    // have none.
    if (auto* icon = m_toggle->findChild<IconView*>())
        icon->setCodePoint(m_passwordShown ? AppIcon::visibilityOff : AppIcon::visibility);
    const QString host = lanHostOrPlaceholder(m_lanAddress);
    m_socksUrl->setText(
        lanShareUrl(QStringLiteral("socks5"), m_state.credentials.user, m_state.credentials.pass, host, m_state.socksPort, masked));
    m_httpUrl->setText(
        lanShareUrl(QStringLiteral("http"), m_state.credentials.user, m_state.credentials.pass, host, m_state.httpPort, masked));
    m_save->setSurfaceEnabled(!m_saving);
}

// Text that is empty after trimming leaves the clipboard and its previous content untouched and
// shows no toast. If the page is gone, the text is still copied, just without the toast.
void LanExposureDialog::copy(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(trimmed);
    if (m_page)
        showSuccessToast(m_page, AppLocalizations::of(m_page).copiedToClipboard());
}

void LanExposureDialog::setEnabled(bool enabled)
{
    // A change that arrives while switchOn() is waiting is ignored, so two runs can't overlap.
    if (m_switchingOn)
        return;
    // Switching off, or switching on with a password at hand, needs no waiting. Only switching on
    // without a password has to go through the credential store first.
    if (!enabled || !m_state.credentials.pass.isEmpty()) {
        m_state.enabled = enabled;
        render();
        return;
    }
    spawn(switchOn(), QStringLiteral("LAN exposure switch"));
}

QCoro::Task<void> LanExposureDialog::switchOn()
{
    const QPointer<LanExposureDialog> self(this);
    m_switchingOn = true;
    // m_state.enabled is still false at this point, so the switch jumps back to off and is
    // disabled until the credentials have arrived.
    render();
    LanProxyCredentialStore store(*m_s.secrets);
    const LanProxyCredentials credentials = co_await store.readOrGenerate();
    // The dialog may have been destroyed, or closed but not yet deleted. In both cases the
    // credentials are no longer needed.
    if (!self || !isOpen())
        co_return;
    // The state is completed before render(), so the details never appear with an empty user or
    // password from before the wait.
    m_state.enabled = true;
    m_state.credentials = credentials;
    m_state.credentialsChanged = true;
    m_switchingOn = false;
    render();
}

// The flag lives only in this dialog, so each newly opened one starts with the password masked.
void LanExposureDialog::togglePassword()
{
    m_passwordShown = !m_passwordShown;
    render();
}

// Replaces the credentials in the working copy only; they reach the save when the user confirms.
// Since the URLs contain them, render() updates those too.
void LanExposureDialog::regenerate()
{
    m_state.credentials = LanProxyCredentials::generate();
    m_state.credentialsChanged = true;
    render();
}

void LanExposureDialog::save()
{
    // Guards against a second call while a write is running, independently of the disabled button.
    if (m_saving)
        return;
    spawn(runSave(), QStringLiteral("LAN exposure save"));
}

QCoro::Task<void> LanExposureDialog::runSave()
{
    const QPointer<LanExposureDialog> self(this);
    m_saving = true;
    render();
    // Credentials are handed over only if they were replaced in this dialog; nullopt means that
    // only the switch state is passed for saving.
    const std::optional<LanProxyCredentials> fresh = m_state.credentialsChanged ? std::optional(m_state.credentials) : std::nullopt;
    bool failed = false;
    try {
        co_await saveLanExposure(*m_s.settings, *m_s.secrets, m_state.enabled, fresh);
    } catch (...) {
        failed = true;
    }
    if (!self || !isOpen())
        co_return;
    // Copied to a local because the toasts come after finish(), when the dialog's members should
    // no longer be relied on.
    const QPointer<QWidget> page = m_page;
    if (failed) {
        // After a failure the dialog stays open with the edited state intact, and Save is enabled
        // again for another try.
        m_saving = false;
        render();
        if (page)
            showErrorToast(page, AppLocalizations::of(page).settingsSaveFailed());
        co_return;
    }
    // Both values are read before finish() for the same reason as the page. The core source is
    // optional; without one the proxy counts as not connected.
    const bool connected = m_s.core && m_s.core->running();
    const bool changed = m_state.credentialsChanged;
    finish(true);
    if (page) {
        const AppLocalizations& l = AppLocalizations::of(page);
        // The reconnect wording needs both new credentials and a running core. New credentials
        // with the core stopped get the plain saved message.
        showSuccessToast(page, changed && connected ? l.lanSavedReconnect() : l.lanSettingsSaved());
    }
}
