/*
 * Mirrors the core's bundle status and decides when an engaged kill switch may turn off. Readings
 * from the poll, from explicit refreshes and from journal envelopes all end in applyStatus, which
 * compares them with the stored status, keeps an engaged switch on unless m_releaseAllowed is set,
 * and emits the signals. The release paths set that flag just around the one application it is
 * meant for. Core operations go through the CoreAccess functions, and loading or activating
 * bundles ends with a fresh reading so that the mirror follows the core.
 */
#include "app/bundles/bundle_runtime.h"

#include "app/bundles/bundle_status_reader.h"
#include "app/core/core_worker_calls.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/worker.h"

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
        core.bundleGroupBound = [] {
            const KilnFfiBindings& b = KilnFfiBindings::instance();
            return b.isInitialized() && b.exports().hasBundleRuntime();
        };
        core.libraryPathKnown = [] { return KilnFfiBindings::instance().libraryPath().has_value(); };
        // Builds the function for one export. The library path is looked up at each call and
        // copied into the worker's closure, so the worker does not need the bindings object.
        // exportName is kept as a bare pointer, so it must be a string literal or live equally
        // long.
        const auto worker = [](const char* exportName) {
            return [exportName](QByteArray utf8) {
                const std::optional<QString> path = KilnFfiBindings::instance().libraryPath();
                if (!path)
                    return Future<NativeCallResult>::failed(std::make_exception_ptr(BundleException(QStringLiteral("no core path"))));
                return runInWorker(
                    [p = *path, exportName, utf8] { return CoreWorkerCalls::callCodeExportErrorWhenNegative(p, exportName, utf8); });
            };
        };
        core.loadMany = worker("zyn_bundle_load_many");
        core.activate = worker("zyn_bundle_activate");
        core.setClientIdentity = [](const QString& json) { return KilnFfiBindings::instance().bundleSetClientIdentity(json); };
        core.setSessionKey = [](const QString& hex) {
            KilnFfiBindings& b = KilnFfiBindings::instance();
            // The initialization test sits here because setSessionKey() calls this without asking
            // groupBound() first; setClientIdentity above is called only after that check.
            return b.isInitialized() ? b.bundleSetSessionKey(hex) : -2;
        };
        core.clearRemoteKillSwitch = [](const QString& id, quint64 sequence) {
            KilnFfiBindings& b = KilnFfiBindings::instance();
            return b.isInitialized() ? b.bundleClearRemoteKillSwitch(id, sequence) : -2;
        };
        core.lastError = [] {
            KilnFfiBindings& b = KilnFfiBindings::instance();
            return b.isInitialized() ? b.lastError() : std::nullopt;
        };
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
        // The status goes first and the lists second, here and below, so a kill-switch transition
        // is announced before any list change.
        applyStatus(degradedStatus());
        applyLists({});
        return;
    }
    const std::optional<Json> doc = m_core.readStatus();
    if (!doc) {
        applyStatus(degradedStatus());
        applyLists({});
        return;
    }
    BundleRuntimeStatus next;
    BundlePolicyLists lists;
    try {
        next = readBundleStatus(*doc, lists);
    } catch (...) {
        appLog(QStringLiteral("[BundleRuntime] status parse error: ") + describeException(std::current_exception())
            + QStringLiteral(" — degrading to notRunning (kill-switch state held)"));
        next = degradedStatus();
        // The reader may have filled some lists before it threw; they are dropped so that no
        // half-read document is published.
        lists = {};
    }
    applyStatus(next);
    applyLists(lists);
}

void BundleRuntime::applyLists(const BundlePolicyLists& next)
{
    // All four lists are replaced before the first signal, so a slot that reads policyLists() sees
    // the complete new set.
    const BundlePolicyLists previous = std::exchange(m_lists, next);
    if (!(next.protocolTemplates == previous.protocolTemplates))
        emit protocolTemplatesChanged(m_lists.protocolTemplates);
    if (!(next.packetTemplates == previous.packetTemplates))
        emit packetTemplatesChanged(m_lists.packetTemplates);
    if (!(next.flowPersonas == previous.flowPersonas))
        emit flowPersonasChanged(m_lists.flowPersonas);
    if (!(next.scenarioPolicies == previous.scenarioPolicies))
        emit scenarioPoliciesChanged(m_lists.scenarioPolicies);
}

// Because the result stays engaged, a missing or unreadable core status cannot release the switch,
// even while m_releaseAllowed is set.
BundleRuntimeStatus BundleRuntime::degradedStatus() const
{
    BundleRuntimeStatus degraded;
    if (m_engaged) {
        degraded.killSwitchEngaged = true;
        degraded.killSwitchPolicy = m_status.killSwitchPolicy;
    }
    return degraded;
}

// Publishes in a fixed order: the status is stored and statusChanged emitted first, then m_engaged
// changes and killSwitchEvent follows. During statusChanged, isEngaged() therefore still gives the
// old answer while status() gives the new one. A new policy on a switch that is already engaged
// changes the status but is no transition, so it causes neither a kill-switch event nor a
// disconnect.
void BundleRuntime::applyStatus(const BundleRuntimeStatus& incoming)
{
    BundleRuntimeStatus next = incoming;
    // Held: only an explicit release turns an engaged switch off.
    if (m_engaged && !next.killSwitchEngaged && !m_releaseAllowed) {
        // Only the switch fields are carried over; the rest, such as running, follows the incoming
        // status. If sequence 7 is engaged and the core reports the switch off, the stored status
        // stays engaged with the policy of sequence 7.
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
    // An engage during suppression queues nothing, and lifting the suppression later does not make
    // up for it.
    if (m_engaged && m_disconnectHook && !m_disconnectHookSuppressed)
        scheduleDisconnect();
}

// Queuing lets the caller finish applying the status before the hook runs. The hook is copied into
// the call, so replacing it in the meantime does not affect a disconnect already queued.
void BundleRuntime::scheduleDisconnect()
{
    QMetaObject::invokeMethod(
        this,
        [this, hook = m_disconnectHook] {
            // Tested again because suppression may have been switched on between queuing and
            // running.
            if (m_disconnectHookSuppressed)
                return;
            Future<void> done = Future<void>::ready();
            try {
                done = hook();
            } catch (...) {
                // An exception thrown by the hook itself becomes a failed future, so it is logged
                // the same way as a failure that arrives later.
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
    // Counted before the gate is asked, so skipped ticks are included: 10 ticks with 3 skipped
    // means at most 7 refreshes.
    ++m_pollTicks;
    try {
        if (m_pollGate && !m_pollGate()) {
            ++m_skippedPollTicks;
            return;
        }
        refreshStatus();
    } catch (...) {
        // Ends every failure at the tick, including one from the gate or from reading the core, so
        // that it does not reach the timer callback's caller.
        appLog(QStringLiteral("[BundleRuntime] periodic poll tick threw: ") + describeException(std::current_exception()));
    }
}

// --- Kill switch -----------------------------------------------------------------------

bool BundleRuntime::coreUpdateHint() const
{
    // Both are needed because markCoreUpdateRequired() may set its flag while no switch is
    // engaged.
    return m_engaged && m_coreUpdateRequired;
}

void BundleRuntime::markCoreUpdateRequired()
{
    // Repeated calls stop here, so the engaged event is announced again at most once until a
    // release or an acknowledged clear resets the flag.
    if (m_coreUpdateRequired)
        return;
    m_coreUpdateRequired = true;
    if (m_engaged)
        emit killSwitchEvent(true, m_status.killSwitchPolicy);
}

// Works without the core: the default status is applied with the hold lifted, which emits the
// release. It also resets running and the other status fields until the next reading, and a core
// that still reports the switch engaged will engage it again then. A switch without a policy stays
// held.
void BundleRuntime::releaseHeldKillSwitch()
{
    if (!m_engaged || !m_status.killSwitchPolicy)
        return;
    m_releaseAllowed = true;
    applyStatus(BundleRuntimeStatus {});
    m_releaseAllowed = false;
    m_coreUpdateRequired = false;
}

bool BundleRuntime::killSwitchEngaged()
{
    // The refresh runs synchronously and may emit status, list and kill-switch signals before this
    // returns; isEngaged() answers without that.
    refreshStatus();
    return m_engaged;
}

// The policy's own message wins, then the Chinese text, then the English default with the reason
// code. For the reason "maintenance" and a needed update the default reads "Service paused by
// administrator. Please wait or contact support (maintenance). Update the client core to release
// this policy."
std::optional<QString> BundleRuntime::killSwitchMessage(bool chineseTexts) const
{
    if (!m_engaged)
        return std::nullopt;
    // Falls back to English until the Chinese texts have been set.
    const bool chinese = chineseTexts && !m_chinese.paused.isEmpty();
    QString suffix;
    if (m_coreUpdateRequired)
        suffix = chinese ? m_chinese.updateHint : QStringLiteral(" Update the client core to release this policy.");
    const std::optional<KillSwitchPolicy>& policy = m_status.killSwitchPolicy;
    if (policy && policy->userMessage && !policy->userMessage->isEmpty())
        return *policy->userMessage + suffix;
    if (chinese)
        return m_chinese.paused + suffix;
    QString text = QStringLiteral("Service paused by administrator. Please wait or contact support");
    if (policy && !policy->reasonCode.isEmpty())
        text += QStringLiteral(" (") + policy->reasonCode + QLatin1Char(')');
    return text + QLatin1Char('.') + suffix;
}

QString BundleRuntime::remoteDisabledText() const
{
    const bool chinese = m_chinese.chineseUi && !m_chinese.remotelyDisabled.isEmpty();
    // Passing the same choice on keeps Chinese stock text from following an English prefix.
    const std::optional<QString> message = killSwitchMessage(chinese);
    // The Chinese prefix is written to stand before a message; alone, its outer spaces are
    // trimmed.
    if (chinese)
        return message ? m_chinese.remotelyDisabled + *message : m_chinese.remotelyDisabled.trimmed();
    return message ? QStringLiteral("Remotely disabled: ") + *message : QStringLiteral("Remotely disabled");
}

void BundleRuntime::applyKillSwitchEnvelope(const Json& envelope)
{
    if (!BundleEnvelope::isEngagedKillSwitch(envelope))
        return;
    // The check above guarantees that "payload" exists and is an object, which this lookup on a
    // const envelope relies on.
    Json policy = envelope["payload"];
    // The sequence of the envelope is the one that counts. A payload saying 3 inside an envelope
    // with 9 gives a policy with 9, and without an envelope sequence the payload's own is removed.
    if (const auto it = envelope.find("sequence"); it != envelope.end())
        policy["sequence"] = *it;
    else
        policy.erase("sequence");
    // Shaped like the core's status document, so the policy goes through the same reader as a
    // normal reading. If that throws, nothing is applied and the current state stays.
    const Json status { { "running", false }, { "kill_switch_engaged", true }, { "kill_switch_policy", policy } };
    try {
        applyStatus(readBundleStatus(status));
    } catch (...) {
        appLog(QStringLiteral("[BundleRuntime] status parse error: ") + describeException(std::current_exception())
            + QStringLiteral(" — degrading to notRunning (kill-switch state held)"));
    }
}

std::optional<KillSwitchClearTarget> BundleRuntime::currentClearTarget() const
{
    if (!m_engaged || !m_status.killSwitchPolicy)
        return std::nullopt;
    const KillSwitchPolicy& policy = *m_status.killSwitchPolicy;
    const QString id = policy.switchId.trimmed();
    const QString scope = policy.scope.value_or(QString()).trimmed();
    if (id.isEmpty() || policy.sequence <= 0 || scope.isEmpty())
        return std::nullopt;
    return KillSwitchClearTarget { id, policy.sequence, scope, std::nullopt };
}

// The refresh runs whatever the core answers. On 0 the hold is lifted for that one reading, and
// the switch is released only if the core then reports it off.
int BundleRuntime::clearRemoteKillSwitch(const QString& switchId, qint64 sequence)
{
    int rc = -2;
    // A sequence below 1 is refused before the cast, since -1 would become 18446744073709551615 as
    // quint64.
    if (m_core.clearRemoteKillSwitch)
        rc = sequence < 1 ? -1 : m_core.clearRemoteKillSwitch(switchId, quint64(sequence));
    // Read before refreshStatus() makes further core calls, and only for code 1. Any other result
    // clears the stored error, so clearOwnerFromLastError() speaks of the latest clear only.
    m_lastClearError = rc == 1 && m_core.lastError ? m_core.lastError() : std::nullopt;
    const std::optional<KillSwitchPolicy>& policy = m_status.killSwitchPolicy;
    // The held policy may no longer be the one cleared: clearing sequence 7 must not release a
    // switch now held with sequence 8.
    if (rc == 0 && policy && policy->switchId == switchId && policy->sequence == sequence)
        m_releaseAllowed = true;
    refreshStatus();
    m_releaseAllowed = false;
    if (rc == 0)
        m_coreUpdateRequired = false;
    return rc;
}

// Expects the prefix followed directly by a JSON object, for example
// {"switch_id":"a","sequence":4,"scope":"user"}. The three fields are all required; "scope_value"
// is optional and ignored when it is not text.
std::optional<KillSwitchClearTarget> BundleRuntime::clearOwnerFromLastError() const
{
    static const QString prefix = QStringLiteral("remote_kill_switch_owner:");
    if (!m_lastClearError || !m_lastClearError->startsWith(prefix))
        return std::nullopt;
    const std::optional<Json> doc = parseJson(m_lastClearError->mid(prefix.size()).toUtf8());
    if (!doc || !doc->is_object())
        return std::nullopt;
    const auto id = doc->find("switch_id");
    const auto sequence = doc->find("sequence");
    const auto scope = doc->find("scope");
    if (id == doc->end() || !id->is_string() || id->get<std::string>().empty())
        return std::nullopt;
    // Stricter than bundleInteger: a real such as 4.0 is refused here.
    if (sequence == doc->end() || !sequence->is_number_integer() || sequence->get<qint64>() <= 0)
        return std::nullopt;
    if (scope == doc->end() || !scope->is_string() || scope->get<std::string>().empty())
        return std::nullopt;
    KillSwitchClearTarget owner { toQString(id->get<std::string>()), sequence->get<qint64>(), toQString(scope->get<std::string>()),
        std::nullopt };
    if (const auto value = doc->find("scope_value"); value != doc->end() && value->is_string())
        owner.scopeValue = toQString(value->get<std::string>());
    return owner;
}

// Does not call the core. The default status is applied in either case; when id or sequence
// differs, the hold in applyStatus keeps the switch and its policy while the other fields are
// reset.
void BundleRuntime::acknowledgeClear(const QString& switchId, qint64 sequence)
{
    const std::optional<KillSwitchPolicy>& policy = m_status.killSwitchPolicy;
    m_releaseAllowed = policy && policy->switchId == switchId && policy->sequence == sequence;
    applyStatus(BundleRuntimeStatus {});
    m_releaseAllowed = false;
    m_coreUpdateRequired = false;
}

// --- Core operations -------------------------------------------------------------------

bool BundleRuntime::groupBound() const
{
    return m_core.bundleGroupBound && m_core.bundleGroupBound();
}

int BundleRuntime::updateClientIdentity(
    std::optional<QString> airportId, std::optional<QString> accountHash, std::optional<QString> userEmail, std::optional<QString> nodeId)
{
    const auto store = [](std::optional<QString>& part, const std::optional<QString>& given) {
        if (given)
            part = given->isEmpty() ? std::nullopt : given;
    };
    // The parts are stored before the core is checked, so values given while it is not bound are
    // kept, and a later call without arguments sends them.
    store(m_airportId, airportId);
    store(m_authAccountHash, accountHash);
    store(m_userEmail, userEmail);
    store(m_nodeId, nodeId);
    if (!groupBound() || !m_core.setClientIdentity)
        return -2;
    Json identity = Json::object();
    const auto put = [&identity](const char* key, const std::optional<QString>& value) {
        // Unset parts are left out of the object, so the text always describes the full stored
        // identity and not just what this call changed.
        if (value && !value->isEmpty())
            identity[key] = toJson(*value);
    };
    put("auth_account_hash", m_authAccountHash);
    put("user_email", m_userEmail);
    put("airport_id", m_airportId);
    put("node_id", m_nodeId);
    const int rc = m_core.setClientIdentity(compactJsonText(identity));
    // -2 means the core has no such function and is not logged.
    if (rc != 0 && rc != -2)
        appLog(QStringLiteral("[BundleRuntime] updateClientIdentity rc=") + QString::number(rc)
            + QStringLiteral(" — kill_switch@1 scope match may behave incorrectly"));
    return rc;
}

int BundleRuntime::setSessionKey(const QString& keyHex)
{
    if (!m_core.setSessionKey)
        return -2;
    return m_core.setSessionKey(keyHex);
}

// Never fails its caller: without a provider, without a key or after an error it simply ends, and
// loadMany() goes on with the load.
QCoro::Task<void> BundleRuntime::installSessionKey()
{
    if (!m_sessionKeyHexProvider)
        co_return;
    std::optional<QString> key;
    try {
        const Future<std::optional<QString>> provided = m_sessionKeyHexProvider();
        key = co_await provided;
    } catch (...) {
        appLog(QStringLiteral("[BundleRuntime] session-key provider threw: ") + describeException(std::current_exception())
            + QStringLiteral(" — LKG device key NOT installed this cycle"));
        co_return;
    }
    if (!key || key->isEmpty())
        co_return;
    if (setSessionKey(*key) == -1) {
        const std::optional<QString> error = m_core.lastError ? m_core.lastError() : std::nullopt;
        appLog(QStringLiteral("[BundleRuntime] setSessionKey rc=-1 last_error=") + redactSensitive(error.value_or(QStringLiteral("null")))
            + QStringLiteral(" — LKG persistence may be skipped (device_key_unavailable)"));
    }
}

// Unlike installSessionKey(), any outcome but 0 counts as a failure, including the -2 of a core
// without the function.
QCoro::Task<bool> BundleRuntime::installRecoverySessionKey()
{
    if (!m_sessionKeyHexProvider)
        co_return false;
    std::optional<QString> key;
    try {
        const Future<std::optional<QString>> provided = m_sessionKeyHexProvider();
        key = co_await provided;
    } catch (...) {
        appLog(QStringLiteral("[BundleRuntime] recovery session key unavailable: ") + describeException(std::current_exception()));
        co_return false;
    }
    if (!key || key->isEmpty())
        co_return false;
    co_return setSessionKey(*key) == 0;
}

QCoro::Task<qint64> BundleRuntime::loadMany(QString envelopesJson)
{
    // The cap applies to the UTF-8 size, which can be well above the text's length: 2,000,000
    // characters of three bytes each make 6,000,000 bytes and are refused, while exactly 5,242,880
    // bytes pass. The test comes before the core checks, so it throws even when no core is bound.
    const QByteArray utf8 = envelopesJson.toUtf8();
    if (utf8.size() > kLoadCapBytes)
        throw BundleException(QStringLiteral("bundle load_many input exceeds 5 MiB cap (%1 UTF-8 bytes; %2 UTF-16 units)")
                                  .arg(utf8.size())
                                  .arg(envelopesJson.size()));
    if (!groupBound() || !m_core.loadMany)
        co_return -2;
    if (!m_core.libraryPathKnown || !m_core.libraryPathKnown()) {
        appLog(QStringLiteral(
            "[BundleRuntime] loadMany aborted: libraryPath null after hasBundleRuntime check — bindings initialise contract violated"));
        co_return -1;
    }
    auto key = installSessionKey();
    co_await std::move(key);
    NativeCallResult result;
    // A failure is kept aside so that the status is refreshed first and the exception reaches the
    // caller afterwards.
    std::exception_ptr failure;
    try {
        const Future<NativeCallResult> call = m_core.loadMany(utf8);
        result = co_await call;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && result.code < 0)
        appLog(QStringLiteral("[BundleRuntime] loadMany failed: rc=") + QString::number(result.code) + QStringLiteral(" last_error=")
            + redactSensitive(result.error));
    refreshStatus();
    if (failure)
        std::rethrow_exception(failure);
    co_return result.code;
}

// Follows the course of loadMany() without the size cap and the session key: -2 without the group,
// -1 without a library path, otherwise the core's code after a refresh. bundleId is taken by value
// because the coroutine may outlive the caller's text.
QCoro::Task<qint64> BundleRuntime::activate(QString bundleId)
{
    if (!groupBound() || !m_core.activate)
        co_return -2;
    if (!m_core.libraryPathKnown || !m_core.libraryPathKnown()) {
        appLog(QStringLiteral(
            "[BundleRuntime] activate aborted: libraryPath null after hasBundleRuntime check — bindings initialise contract violated"));
        co_return -1;
    }
    NativeCallResult result;
    std::exception_ptr failure;
    try {
        const Future<NativeCallResult> call = m_core.activate(bundleId.toUtf8());
        result = co_await call;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && result.code < 0)
        appLog(QStringLiteral("[BundleRuntime] activate failed: rc=") + QString::number(result.code) + QStringLiteral(" last_error=")
            + redactSensitive(result.error));
    refreshStatus();
    if (failure)
        std::rethrow_exception(failure);
    co_return result.code;
}

// The order matters: the status is read only after the core has taken both the key and the
// identity. Called without arguments, updateClientIdentity() sends the stored parts again, and its
// -2 also stops the replay.
QCoro::Task<bool> BundleRuntime::prepareForReplay()
{
    auto key = installRecoverySessionKey();
    if (!co_await std::move(key))
        co_return false;
    if (updateClientIdentity() != 0)
        co_return false;
    refreshStatus();
    co_return true;
}

int BundleRuntime::resetSession()
{
    // Forgotten before the core is checked, so the old parts cannot be sent by a later
    // updateClientIdentity() even if no core is bound now. A held kill switch is not touched here;
    // releaseHeldKillSwitch() does that.
    m_airportId.reset();
    m_authAccountHash.reset();
    m_userEmail.reset();
    m_nodeId.reset();
    setSessionKey(QString());
    if (!groupBound() || !m_core.setClientIdentity)
        return -2;
    return m_core.setClientIdentity(QStringLiteral("{}"));
}
