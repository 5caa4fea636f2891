#include "app/shell/root/shell_localized_texts.h"

#include "app/connection/screens/connection_failure_text.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"

#include <QPointer>
#include <QWidget>

namespace {

QString textOf(const AppLocalizations& t, ShellText role)
{
    switch (role) {
    case ShellText::connecting:
        return t.connecting();
    case ShellText::connected:
        return t.connected();
    case ShellText::disconnect:
        return t.disconnect();
    case ShellText::disconnected:
        return t.disconnected();
    case ShellText::noServers:
        return t.noServersAvailable();
    case ShellText::failSubscriptionExpired:
        return t.failSubscriptionExpired();
    case ShellText::failTrafficExhausted:
        return t.failTrafficExhausted();
    case ShellText::genericFailure:
        return t.unknownError();
    case ShellText::refreshSucceeded:
        return t.success();
    case ShellText::latencyTestLabel:
        return t.latencyTestCompleted();
    case ShellText::latencyTestFailed:
        return t.failedWithReason(t.testLatencyAction());
    case ShellText::latencyTesting:
        return t.testLatencyAction() + QStringLiteral("…");
    case ShellText::smartConnect:
        return t.smartConnectLabel();
    case ShellText::killSwitchPaused:
        return t.killSwitchPausedByAdmin();
    case ShellText::tunUnsupportedOnArm64:
        return t.tunUnsupportedOnArm64();
    case ShellText::installingNetworkDriver:
        return t.installingNetworkDriver();
    case ShellText::switchSuperseded:
        return t.nodeSwitchSuperseded();
    case ShellText::switchPreflightFailed:
        return t.nodeSwitchPreflightFailed();
    case ShellText::connectionLostTitle:
        return t.connectionLostTitle();
    case ShellText::connectionLostBody:
        return t.connectionLostBody();
    }
    return {};
}

AppToastType toastType(ShellToastKind kind)
{
    switch (kind) {
    case ShellToastKind::success:
        return AppToastType::success;
    case ShellToastKind::info:
        return AppToastType::info;
    case ShellToastKind::warning:
        return AppToastType::warning;
    case ShellToastKind::error:
        break;
    }
    return AppToastType::error;
}

} // namespace

ShellTexts localizedShellTexts(const QWidget* context)
{
    QPointer<const QWidget> guard(context);
    ShellTexts texts;
    texts.text = [guard](ShellText role) { return textOf(AppLocalizations::of(guard), role); };
    texts.connectionFailureText
        = [guard](const QString& errorText) { return connectionFailureText(AppLocalizations::of(guard), errorText); };
    texts.presentError = [](const std::exception_ptr& error, const QString& scenario) {
        const UserVisibleError presented = presentUserVisibleError(error, scenario);
        return ShellPresentedError { presented.message, presented.traceId };
    };
    texts.presentErrorText = [](const QString& errorText, const QString& scenario) {
        const UserVisibleError presented = presentUserVisibleError(errorText, scenario);
        return ShellPresentedError { presented.message, presented.traceId };
    };
    texts.chinese = [] { return isChineseLocale(); };
    texts.showToast = [guard](ShellToastKind kind, const QString& message) {
        if (guard)
            showAppToast(guard, message, toastType(kind));
    };
    return texts;
}
