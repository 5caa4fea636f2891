#pragma once

#include <QString>

// Kind of a debug-log session: kept on the device only, or unlocked by a two-factor code.
enum class DebugLogSessionType { localDiagnostic, airportTwoFactor };

inline QString debugLogSessionTypeName(DebugLogSessionType type)
{
    return type == DebugLogSessionType::localDiagnostic ? QStringLiteral("DebugLogSessionType.localDiagnostic")
                                                        : QStringLiteral("DebugLogSessionType.airportTwoFactor");
}
