#include "app/shell/l10n/paired_texts.h"

const AppLocalizations& pairedTexts(bool chinese)
{
    if (isChineseLocale() == chinese)
        return AppLocalizations::of();
    return lookupAppLocalizations(chinese ? QLocale(QLocale::Chinese, QLocale::China) : QLocale(QLocale::English));
}
