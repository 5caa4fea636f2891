#include "app/storage/secure/hardware_id_provider.h"

#include "app/runtime/spawn.h"
#include "app/storage/secure/machine_id_source.h"
#include "app/storage/secure/smbios_uuid_source.h"

HardwareIdProvider::HardwareIdProvider(HardwareIdSource& source)
    : m_source(source)
{
}

HardwareIdProvider::HardwareIdProvider(HardwareIdSource& source, Clock& clock)
    : m_source(source)
    , m_clock(&clock)
{
}

std::unique_ptr<HardwareIdSource> makeHardwareIdSource(HardwareIdSourceKind kind, FirmwareTables& tables)
{
    switch (kind) {
    case HardwareIdSourceKind::smbiosUuid:
        return std::make_unique<SmbiosUuidSource>(tables);
    case HardwareIdSourceKind::machineIdFile:
        break;
    }
    return std::make_unique<MachineIdSource>();
}

HardwareIdProvider& HardwareIdProvider::instance()
{
    // Both live until exit.
    static HardwareIdSource* source = makeHardwareIdSource(kHardwareIdSource, platformServices().firmwareTables).release();
    static HardwareIdProvider* provider = new HardwareIdProvider(*source);
    return *provider;
}

Future<HardwareIdentity> HardwareIdProvider::readOnce()
{
    if (m_kept && m_kept->status == HardwareIdStatus::failed && m_pending)
        return *m_pending;
    if (m_kept)
        return Future<HardwareIdentity>::ready(*m_kept);
    return readFresh(false);
}

Future<HardwareIdentity> HardwareIdProvider::readRetrying()
{
    if (m_kept && m_kept->isOk())
        return Future<HardwareIdentity>::ready(*m_kept);
    return readFresh(m_kept && m_kept->status == HardwareIdStatus::absent);
}

Future<HardwareIdentity> HardwareIdProvider::readFresh(bool wasAbsent)
{
    if (m_pending)
        return *m_pending;
    Future<HardwareIdentity> read = toFuture(readFreshTask(wasAbsent));
    if (!read.isReady()) {
        m_pending = read;
        read.onReady([this, read] {
            if (m_pending && m_pending->sameAs(read))
                m_pending.reset();
        });
    }
    return read;
}

QCoro::Task<HardwareIdentity> HardwareIdProvider::readFreshTask(bool wasAbsent)
{
    Clock& time = clock();
    const Duration started = time.monotonicNow();
    HardwareIdRead reading;
    try {
        reading = co_await m_source.read();
    } catch (...) {
        // A source never fails; one that does counts as a failed load.
        reading = { HardwareIdStatus::failed, {}, m_source.via() + QStringLiteral("_load") };
    }
    const qint64 elapsed = (time.monotonicNow() - started).count();
    co_return remember(HardwareIdentity::fromRead(reading, m_source.via(), elapsed), wasAbsent);
}

HardwareIdentity HardwareIdProvider::remember(const HardwareIdentity& result, bool wasAbsent)
{
    if (!m_kept) {
        m_kept = result;
    } else if (m_kept->isOk()) {
        // kept
    } else if (m_kept->status == HardwareIdStatus::absent) {
        if (result.isOk() && wasAbsent)
            m_kept = result;
    } else {
        m_kept = result;
    }
    return *m_kept;
}
