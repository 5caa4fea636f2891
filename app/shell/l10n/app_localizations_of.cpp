#include "app/shell/l10n/app_localizations.h"

#include "app/shell/l10n/locale_controller.h"

const AppLocalizations& AppLocalizations::of(const QWidget*)
{
    // The application holds one locale for all widgets. An unsupported one can only
    // come from a caller that skipped isSupportedLocale; it shows the English template.
    const QLocale locale = LocaleController::instance().locale();
    return lookupAppLocalizations(isSupportedLocale(locale) ? locale : QLocale(QLocale::English));
}
