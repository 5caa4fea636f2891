#pragma once

// The client's two uses of the core's multi-path feature: at every connect the core is
// subscribed to the multi-path configuration of the cached plan subscription, and while
// connected the core's per-relay measurements are folded into one quality sample per relay
// and reported to the service ("mirel.entry_probe_report"). The core service's poll paces the
// reports; a report never throws, it answers false on any failure so that the poll backs off.
//
// Threads: main thread.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

class MirelEntryQuality {
public:
    struct Neighbours {
        // The session is connected.
        std::function<bool()> connected;
        // The core is bound and exports zyn_mirel_subscribe, zyn_mirel_status and zyn_mirel_switch.
        std::function<bool()> mirelExported;
        std::function<int(const QString& config)> subscribe;
        // The decoded status object or none; may throw.
        std::function<std::optional<Json>()> status;
        // The multi-path configuration text of the session cache's subscription slot.
        std::function<std::optional<QString>()> configFromCache;
        // Sends {"samples": samples}; fails when the request fails.
        std::function<Future<void>(Json samples)> sendReport;
    };

    explicit MirelEntryQuality(Neighbours neighbours);

    void subscribeMirel();
    // True when nothing failed (nothing to report, another report running or no session too).
    Future<bool> reportMirelEntryQuality();
    std::optional<Json> queryMirelStatusSafe();
    bool reportRunning() const { return m_reportRunning; }

    // The slot's decoded reply object: the first present member of "mirel", "mirel_config" and
    // "mirel_config_json", a text trimmed, any other value as compact JSON; empty is none.
    static std::optional<QString> configOfReply(const Json& reply);
    // The samples of one status read, relays in the order they first appear. Throws on an arm
    // that is not an object.
    static Json samplesOf(const std::optional<Json>& status);

private:
    QCoro::Task<bool> reportTask();

    Neighbours m_n;
    bool m_reportRunning = false;
};
