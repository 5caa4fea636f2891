#include "app/shell/root/shell_profile_view.h"

#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QVBoxLayout>

ShellProfileView::ShellProfileView(Actions actions, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("shell_profile_view"));
    const AppLocalizations& l = AppLocalizations::of(parent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 28, 32, 28);
    layout->setSpacing(12);
    layout->addWidget(new ThemedLabel(l.profile(), role::of(&AppColors::textPrimary), 22, 600, this));
    const auto add = [this, layout](const char* key, const QString& label, std::function<void()> action, bool destructive) {
        auto* button = new DialogActionButton(label, std::move(action), false, destructive, this);
        button->setObjectName(QLatin1String(key));
        button->setMaximumWidth(320);
        layout->addWidget(button);
    };
    if (actions.changePassword)
        add("profile_change_password", l.changePassword(), actions.changePassword, false);
    if (actions.openOrderHistory)
        add("profile_order_history", l.orderHistory(), actions.openOrderHistory, false);
    add("profile_check_updates", l.checkForUpdates(), actions.checkForUpdates, false);
    add("profile_network_settings", l.settings(), actions.openNetworkSettings, false);
    if (actions.openTools)
        add("profile_tools", l.tools(), actions.openTools, false);
    add("profile_logout", l.logout(), actions.logout, true);
    layout->addStretch(1);
}
