/*
 * Puts the gate's questions and notices to the user over a host widget. The confirm methods build
 * a localized text, show one dialog and pass its answer through confirmed(), which reduces it to
 * yes or no. The host is held in a QPointer, so a question asked after it is gone is answered no
 * at once, and a toast is dropped. The text() overloads choose wording and show nothing
 * themselves.
 */
#include "app/auth/screens/auth_gate_dialogs.h"

#include "app/identity/screens/device_management_page.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/confirm_dialog.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/app_localizations.h"

namespace {

// A dismissed dialog (a tap outside) answers as a cancel.
Future<bool> confirmed(Future<std::optional<bool>> shown)
{
    // A failed dialog, a dismissal and a plain no all give false, so true needs an explicit yes.
    // hasError() is tested first, so result() is read only when the dialog did not fail.
    Completer<bool> answer;
    shown.onReady([shown, answer]() mutable { answer.complete(!shown.hasError() && shown.result().value_or(false)); });
    return answer.future();
}

} // namespace

AuthGateDialogs::AuthGateDialogs(QWidget* context)
    : m_context(context)
{
}

QString AuthGateDialogs::desktopLoginMessage(bool external, const LoginLink& link)
{
    const AppLocalizations& l10n = AppLocalizations::of();
    QString message;
    if (external)
        message += l10n.desktopLoginFromExternalLink();
    message += l10n.desktopLoginAllowQuestion();
    // An empty device line drops the whole device paragraph. With external false and the device
    // line "Phone", the message is the question, a blank line, the device heading and then "Phone"
    // on its own line.
    const QString device = link.deviceLine();
    if (!device.isEmpty())
        message += QStringLiteral("\n\n") + l10n.desktopLoginLinkDevice() + QStringLiteral("\n") + device;
    return message;
}

Future<bool> AuthGateDialogs::confirmTokenLogin()
{
    if (!m_context)
        return Future<bool>::ready(false);
    const AppLocalizations& l10n = AppLocalizations::of(m_context);
    return confirmed(showConfirmDialog(
        m_context, l10n.tokenLoginConfirmTitle(), l10n.tokenLoginConfirmQuestion(), AppIcon::info, l10n.confirm(), l10n.cancel()));
}

Future<bool> AuthGateDialogs::confirmDesktopLogin(bool external, const LoginLink& link)
{
    if (!m_context)
        return Future<bool>::ready(false);
    const AppLocalizations& l10n = AppLocalizations::of(m_context);
    return confirmed(showConfirmDialog(
        m_context, l10n.desktopLoginConfirmTitle(), desktopLoginMessage(external, link), AppIcon::info, l10n.confirm(), l10n.cancel()));
}

Future<bool> AuthGateDialogs::confirmDeviceLimit(const QString& message)
{
    if (!m_context)
        return Future<bool>::ready(false);
    const AppLocalizations& l10n = AppLocalizations::of(m_context);
    const QString hint = l10n.deviceTipRemoveOld();
    // The hint is shown either way: the message "Limit 3" gives "Limit 3", a blank line and the
    // hint, while an empty message gives the hint alone. The accepting button is labelled device
    // management, so true means the user chose to go there.
    const QString text = message.isEmpty() ? hint : message + QStringLiteral("\n\n") + hint;
    return confirmed(
        showConfirmDialog(m_context, l10n.deviceLimitReached(), text, AppIcon::warning, l10n.deviceManagement(), l10n.cancel()));
}

Future<void> AuthGateDialogs::openDeviceManagement()
{
    // Without a host or a page there is nothing to wait for, so the future is ready at once.
    DeviceManagementPage* page = m_context ? DeviceManagementPage::open(m_context) : nullptr;
    if (!page)
        return Future<void>::ready();
    Completer<void> closed;
    // The page's destruction completes the future; merely hiding the page leaves the caller
    // waiting.
    QObject::connect(page, &QObject::destroyed, m_context.data(), [closed]() mutable { closed.complete(); });
    return closed.future();
}

QString AuthGateDialogs::text(Notice notice, const QString& detail) const
{
    const AppLocalizations& l10n = AppLocalizations::of(m_context);
    switch (notice) {
    case Notice::linkAlreadyHandled:
        return l10n.loginLinkAlreadyHandled();
    case Notice::signOutBeforeTokenLogin:
        return l10n.signOutBeforeTokenLogin();
    case Notice::signInBeforeDesktopConfirm:
        return l10n.signInBeforeDesktopConfirm();
    case Notice::signedIn:
        return detail.isEmpty() ? l10n.linkLoginSucceeded() : l10n.linkLoginSucceededAs(detail);
    case Notice::desktopLoginConfirmed:
        return l10n.desktopLoginConfirmed();
    case Notice::loginFailed:
        return l10n.linkLoginFailed(detail);
    }
    // A notice with no case above falls back to the bare detail.
    return detail;
}

QString AuthGateDialogs::text(const QrLoginError& error) const
{
    const AppLocalizations& l10n = AppLocalizations::of(m_context);
    switch (error.reason()) {
    case QrLoginReason::serviceRefused:
        // A refusal is worded from the error's own problem and messages, while the other cases
        // here have fixed localized texts.
        return encryptedHttpProblemText(error.problem(), error.message(), error.serviceMessage());
    case QrLoginReason::invalidLink:
        return l10n.loginLinkInvalid();
    case QrLoginReason::codeExpired:
        return l10n.loginLinkCodeExpired();
    case QrLoginReason::serviceUnavailable:
        return l10n.loginLinkServiceUnavailable();
    case QrLoginReason::otherAirportBuild:
        return l10n.loginLinkOtherAirportBuild();
    case QrLoginReason::crossAirportUnsupported:
        return l10n.loginLinkCrossAirport();
    case QrLoginReason::airportNotConfigured:
        return l10n.loginLinkAirportNotConfigured();
    case QrLoginReason::airportSwitchedDuringConfirm:
        return l10n.loginLinkAirportSwitched();
    case QrLoginReason::airportMismatch:
        return l10n.loginLinkAirportMismatch();
    }
    return error.message();
}

void AuthGateDialogs::toast(Toast kind, const QString& text)
{
    if (!m_context)
        return;
    switch (kind) {
    case Toast::info:
        showInfoToast(m_context, text);
        break;
    case Toast::success:
        showSuccessToast(m_context, text);
        break;
    case Toast::error:
        showErrorToast(m_context, text);
        break;
    }
}
