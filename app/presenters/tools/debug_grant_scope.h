#pragma once

// Who a two-factor code was checked for: the tenant, the signed-in session's generation and
// the device. A debug grant is used only while all three are still the same, so a sign-out
// or an account or tenant switch while the code is checked never starts a session.
//
// Threads: main thread.

#include <QString>

#include <functional>
#include <optional>

struct DebugGrantScope {
    // Where the present values come from; each may throw, which makes the scope not current.
    struct Sources {
        std::function<QString()> airportId; // already defaulted to the built-in tenant
        std::function<int()> generation;
        std::function<std::optional<QString>()> deviceId;

        // The airport service (the built-in tenant when it names none), the session cache's
        // generation and the device manager's identifier.
        static Sources production();
    };

    QString airportId;
    int generation = 0;
    std::optional<QString> deviceId;

    static DebugGrantScope current(const Sources& sources);
    // The device is compared only when the scope recorded one.
    bool matches(const QString& airport, const std::optional<QString>& device, int sessionGeneration) const;
    bool stillCurrent(const Sources& sources) const;
};
