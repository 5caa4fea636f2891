#pragma once

#include "app/shell/l10n/app_localizations.h"

// The table of a screen that words itself Chinese or English by a flag (the bundle screens,
// the app-wide bars): the current language's own table when the flag agrees with it, so that
// Traditional Chinese and Arabic read their own texts, else the Simplified Chinese or the
// English one.
const AppLocalizations& pairedTexts(bool chinese);
