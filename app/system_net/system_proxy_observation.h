#pragma once

#include <QString>

// What a check of the system proxy found while connected: still the client's, taken away,
// or not known (nothing applied, or the check failed).
enum class SystemProxyObservation { healthy, mismatch, unknown };

QString systemProxyObservationName(SystemProxyObservation observation);
