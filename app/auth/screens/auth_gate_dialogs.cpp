#include "app/auth/screens/auth_gate_dialogs.h"

#include "app/identity/screens/device_management_page.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/confirm_dialog.h"
#include "app/shell/l10n/app_localizations.h"

namespace {

// A dismissed dialog (a tap outside) answers as a cancel.
Future<bool> confirmed(Future<std::optional<bool>> shown)
{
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
    QString message;
    if (external)
        message += QString::fromUtf8("此请求来自外部链接。");
    message += QString::fromUtf8("是否允许当前已登录账号在桌面端完成登录？");
    const QString device = link.deviceLine();
    if (!device.isEmpty())
        message += QStringLiteral("\n\n") + QString::fromUtf8("链接提供的设备信息（未经验证）：") + QStringLiteral("\n") + device;
    return message;
}

Future<bool> AuthGateDialogs::confirmTokenLogin()
{
    if (!m_context)
        return Future<bool>::ready(false);
    return confirmed(showConfirmDialog(m_context, QString::fromUtf8("确认登录"), QString::fromUtf8("是否通过此链接登录当前账号？"),
        AppIcon::info, QString::fromUtf8("确认"), QString::fromUtf8("取消")));
}

Future<bool> AuthGateDialogs::confirmDesktopLogin(bool external, const LoginLink& link)
{
    if (!m_context)
        return Future<bool>::ready(false);
    return confirmed(showConfirmDialog(m_context, QString::fromUtf8("确认桌面端登录"), desktopLoginMessage(external, link), AppIcon::info,
        QString::fromUtf8("确认"), QString::fromUtf8("取消")));
}

Future<bool> AuthGateDialogs::confirmDeviceLimit(const QString& message)
{
    if (!m_context)
        return Future<bool>::ready(false);
    const AppLocalizations& l10n = AppLocalizations::of(m_context);
    const QString hint = l10n.deviceTipRemoveOld();
    const QString text = message.isEmpty() ? hint : message + QStringLiteral("\n\n") + hint;
    return confirmed(
        showConfirmDialog(m_context, l10n.deviceLimitReached(), text, AppIcon::warning, l10n.deviceManagement(), l10n.cancel()));
}

Future<void> AuthGateDialogs::openDeviceManagement()
{
    DeviceManagementPage* page = m_context ? DeviceManagementPage::open(m_context) : nullptr;
    if (!page)
        return Future<void>::ready();
    Completer<void> closed;
    QObject::connect(page, &QObject::destroyed, m_context.data(), [closed]() mutable { closed.complete(); });
    return closed.future();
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
