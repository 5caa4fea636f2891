#include "app/shell/root/shell_nav_texts.h"

#include "app/shell/l10n/app_localizations.h"

namespace ShellNavTexts {

QString keySuffix(int tab)
{
    static const char* const names[] = { "connect", "subscription", "invite", "announcement", "profile", "settings" };
    return QLatin1String(names[tab >= 0 && tab < 6 ? tab : 0]);
}

QString tabLabel(const QWidget* context, int tab)
{
    const AppLocalizations& l = AppLocalizations::of(context);
    switch (tab) {
    case 1:
        return l.subscriptionTab();
    case 2:
        return l.invite();
    case 3:
        return l.announcement();
    case 4:
        return l.profile();
    case 5:
        return l.settings();
    default:
        return l.connect();
    }
}

char32_t bottomIcon(int tab, bool selected)
{
    static const char32_t selectedForm[] = { 0xF00B8, 0xF61A, 0xF005E, 0xF614, 0xF522 };
    static const char32_t unselectedForm[] = { 0xF2C6, 0xEF2D, 0xF005D, 0xEF27, 0xEE35 };
    if (tab < 0 || tab > 4)
        return 0;
    return selected ? selectedForm[tab] : unselectedForm[tab];
}

} // namespace ShellNavTexts
