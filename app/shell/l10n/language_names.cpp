#include "app/shell/l10n/language_names.h"

#include "app/shell/l10n/app_localizations.h"

#include <QLocale>

QString languageOwnName(const QString& code)
{
    const AppLocalizations& l = AppLocalizations::of();
    if (code == u"en")
        return QStringLiteral("English");
    if (code == u"zh")
        return l.settingsLanguageNameZh();
    if (code == u"zh_TW")
        return l.settingsLanguageNameZhTw();
    if (code == u"ar")
        return QStringLiteral("العربية");
    const QString native = QLocale(code).nativeLanguageName();
    return native.isEmpty() ? code : native;
}

QString languageChangedText(const QString& code)
{
    const AppLocalizations& l = AppLocalizations::of();
    if (code == u"auto")
        return l.languageFollowsSystem();
    return l.languageSetTo(languageOwnName(code));
}
