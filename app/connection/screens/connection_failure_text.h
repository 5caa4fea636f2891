#pragma once

// The sentence a failed connect or teardown shows: the message of its kind in the user's
// language, then "Diagnostic code: TW-C…".

#include <QString>

class AppLocalizations;

QString connectionFailureText(const AppLocalizations& texts, const QString& failureText);
