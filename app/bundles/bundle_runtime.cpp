#include "app/bundles/bundle_runtime.h"

#include "app/core/kiln_ffi_bindings.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"

#include <QMetaObject>
#include <QPointer>

namespace {

const Duration kPollInterval { 1000 };

QString eventText(bool engaged, const std::optional<KillSwitchPolicy>& policy)
{
    return QStringLiteral("KillSwitchEvent(engaged=") + (engaged ? QStringLiteral("true") : QStringLiteral("false"))
        + QStringLiteral(", switchId=") + (policy ? policy->switchId : QStringLiteral("null")) + QLatin1Char(')');
}

} // namespace

BundleRuntime::BundleRuntime(CoreAccess core, QObject* parent)
    : m_core(std::move(core))
{
    setParent(parent);
}

BundleRuntime::~BundleRuntime()
{
    m_pollTimer.cancel();
}

BundleRuntime& BundleRuntime::instance()
{
    static BundleRuntime* runtime = [] {
        CoreAccess core;
        // Answers false without loading anything while the core is not loaded.
        core.supportsBundleRuntime = [] { return KilnFfiBindings::coreSupportsBundleRuntime(); };
        core.readStatus = [] { return KilnFfiBindings::instance().bundleStatus(); };
        return new BundleRuntime(std::move(core)); // lives until exit, like every service
    }();
    return *runtime;
}

void BundleRuntime::setKillSwitchDisconnectHook(std::function<Future<void>()> hook)
{
    m_disconnectHook = std::move(hook);
}

void BundleRuntime::setSessionKeyHexProvider(std::function<Future<std::optional<QString>>()> provider)
{
    m_sessionKeyHexProvider = std::move(provider);
}

void BundleRuntime::setPollGate(std::function<bool()> gate)
{
    m_pollGate = std::move(gate);
}

// --- Status ----------------------------------------------------------------------------

void BundleRuntime::refreshStatus()
{
    if (!m_core.supportsBundleRuntime()) {
        applyStatus(degradedStatus());
        return;
    }
    const std::optional<Json> doc = m_core.readStatus();
    if (!doc) {
        applyStatus(degradedStatus());
        return;
    }
    BundleRuntimeStatus next;
    try {
        next = BundleRuntimeStatus::fromJson(*doc);
    } catch (...) {
        appLog(QStringLiteral("[BundleRuntime] status parse error: ") + describeException(std::current_exception())
            + QStringLiteral(" — degrading to notRunning (kill-switch state held)"));
        next = degradedStatus();
    }
    applyStatus(next);
}

BundleRuntimeStatus BundleRuntime::degradedStatus() const
{
    BundleRuntimeStatus degraded;
    if (m_engaged) {
        degraded.killSwitchEngaged = true;
        degraded.killSwitchPolicy = m_status.killSwitchPolicy;
    }
    return degraded;
}

void BundleRuntime::applyStatus(const BundleRuntimeStatus& incoming)
{
    BundleRuntimeStatus next = incoming;
    // Held: only an explicit release turns an engaged switch off.
    if (m_engaged && !next.killSwitchEngaged && !m_releaseAllowed) {
        next.killSwitchEngaged = true;
        next.killSwitchPolicy = m_status.killSwitchPolicy;
    }
    if (!(next == m_status)) {
        m_status = next;
        emit statusChanged(m_status);
    }
    if (next.killSwitchEngaged == m_engaged)
        return;
    m_engaged = next.killSwitchEngaged;
    appLog(QStringLiteral("[BundleRuntime] kill-switch transition: ") + eventText(m_engaged, next.killSwitchPolicy));
    emit killSwitchEvent(m_engaged, next.killSwitchPolicy);
    if (m_engaged && m_disconnectHook && !m_disconnectHookSuppressed)
        scheduleDisconnect();
}

void BundleRuntime::scheduleDisconnect()
{
    QMetaObject::invokeMethod(
        this,
        [this, hook = m_disconnectHook] {
            if (m_disconnectHookSuppressed)
                return;
            Future<void> done = Future<void>::ready();
            try {
                done = hook();
            } catch (...) {
                done = Future<void>::failed(std::current_exception());
            }
            done.onReady(this, [done] {
                if (done.hasError())
                    appLog(QStringLiteral("[BundleRuntime] disconnect handler threw: ") + describeException(done.error()));
                else
                    appLog(QStringLiteral("[BundleRuntime] disconnect handler returned"));
            });
        },
        Qt::QueuedConnection);
}

// --- Poll ------------------------------------------------------------------------------

void BundleRuntime::startPeriodicPoll()
{
    if (m_pollStarted)
        return;
    m_pollStarted = true;
    m_pollTimer = Clock::instance().periodic(kPollInterval, this, [this] { onPollTick(); });
    appLog(QStringLiteral("[BundleRuntime] periodic poll started (interval=1000ms)"));
}

void BundleRuntime::onPollTick()
{
    ++m_pollTicks;
    try {
        if (m_pollGate && !m_pollGate()) {
            ++m_skippedPollTicks;
            return;
        }
        refreshStatus();
    } catch (...) {
        appLog(QStringLiteral("[BundleRuntime] periodic poll tick threw: ") + describeException(std::current_exception()));
    }
}

// --- Kill switch -----------------------------------------------------------------------

bool BundleRuntime::coreUpdateHint() const
{
    return m_engaged && m_coreUpdateRequired;
}

void BundleRuntime::markCoreUpdateRequired()
{
    if (m_coreUpdateRequired)
        return;
    m_coreUpdateRequired = true;
    if (m_engaged)
        emit killSwitchEvent(true, m_status.killSwitchPolicy);
}

void BundleRuntime::releaseHeldKillSwitch()
{
    if (!m_engaged || !m_status.killSwitchPolicy)
        return;
    m_releaseAllowed = true;
    applyStatus(BundleRuntimeStatus {});
    m_releaseAllowed = false;
    m_coreUpdateRequired = false;
}
