#include "app/telemetry/screens/debug_log_texts.h"

#include "app/shell/l10n/app_localizations.h"

namespace {

const AppLocalizations& texts(bool chinese)
{
    return lookupAppLocalizations(chinese ? QLocale(QLocale::Chinese, QLocale::China) : QLocale(QLocale::English));
}

} // namespace

DebugLogView::Texts debugLogViewTexts(bool chinese)
{
    const AppLocalizations& t = texts(chinese);
    return { t.debugLogLocked(), t.debugLogExpiryUnknown(), t.debugLogNoLocalContent() };
}

DebugLogView::VerifyErrorTexts debugVerifyErrorTexts(bool chinese)
{
    const AppLocalizations& t = texts(chinese);
    return { t.debugVerifyFailed(), t.enterThe6DigitCode() };
}
