#pragma once

// The debug log view's user texts from the text table, in Chinese or English as the panel
// was told.

#include "app/telemetry/debug_log_view.h"

DebugLogView::Texts debugLogViewTexts(bool chinese);
DebugLogView::VerifyErrorTexts debugVerifyErrorTexts(bool chinese);
