#pragma once

// Date-time helpers shared by the pages: a service time read leniently, in local time.

#include "app/runtime/clock.h"

#include <QDateTime>
#include <QString>

#include <optional>

// The ISO-8601 text parsed and given in local time; when none or unparsable, now plus
// fallbackSeconds.
QDateTime parseLocalTimeOr(const std::optional<QString>& text, qint64 fallbackSeconds, const Clock& clock = Clock::instance());
// The same instant in local time (a UTC value is converted, a local one returned as is).
QDateTime toLocalTime(const QDateTime& time);
