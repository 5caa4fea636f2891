#pragma once

// The process's hardware identity: keeps the best reading of the run and lets concurrent
// callers share one pending read.
//
// Kept reading rules: an ok reading is never replaced; an absent one only by an ok reading
// of a read that retried the absent result; a failed one by any later reading.
//
// Threads: main thread only.

#include "app/platform/platform_services.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/storage/secure/hardware_id_source.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class FirmwareTables;

// The source of a kind: the machine id files, or the SMBIOS UUID of these firmware tables.
std::unique_ptr<HardwareIdSource> makeHardwareIdSource(HardwareIdSourceKind kind, FirmwareTables& tables);

class HardwareIdProvider {
public:
    // Without a clock the process clock in force at each read: the process-wide provider
    // outlives any clock that was current when it was made.
    explicit HardwareIdProvider(HardwareIdSource& source);
    HardwareIdProvider(HardwareIdSource& source, Clock& clock);

    // Over the source this platform names (kHardwareIdSource).
    static HardwareIdProvider& instance();

    // A kept reading at once (an absent or failed one too, unless a read is pending for a
    // failed one); otherwise one fresh read, shared by everyone asking meanwhile.
    Future<HardwareIdentity> readOnce();
    // As readOnce, but a kept absent or failed reading is read again.
    Future<HardwareIdentity> readRetrying();
    // One fresh reading; wasAbsent says that the kept reading was absent.
    Future<HardwareIdentity> readFresh(bool wasAbsent);

    // The reading kept after result (see the rules above).
    HardwareIdentity remember(const HardwareIdentity& result, bool wasAbsent);

    std::optional<HardwareIdentity> kept() const { return m_kept; }
    // The reading in flight of a method-channel source; this build has none.
    std::optional<Future<HardwareIdentity>> pendingRead() const { return std::nullopt; }

private:
    QCoro::Task<HardwareIdentity> readFreshTask(bool wasAbsent);
    Clock& clock() const { return m_clock ? *m_clock : Clock::instance(); }

    HardwareIdSource& m_source;
    Clock* m_clock = nullptr;
    std::optional<HardwareIdentity> m_kept;
    std::optional<Future<HardwareIdentity>> m_pending;
};
