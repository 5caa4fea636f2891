#pragma once

// Asks the service whether the user's current two-factor code unlocks a debug-log session
// ("airport.2fa_verify"); the grant carries the short-lived debug token.
//
// Threads: main thread.

#include "app/telemetry/debug_token_grant.h"

#include <qcoro/qcorotask.h>

#include <QString>

class QueryClient;

// Throws ArgumentError("code is required") unless the trimmed code has 6 characters (nothing is
// sent), and a reply error when "debug_token" is neither a text nor absent.
QCoro::Task<DebugTokenGrant> verifyDebugTwoFactor(QueryClient& query, QString code);
