/*
 * Loads the native core library once a digest check has accepted it, binds its exports and turns
 * calls on them into Qt-typed results. initialize() comes first: until it has succeeded, calls
 * throw, return a failed future or report the feature as unavailable. Optional exports are
 * null-checked before use. Direct calls go through the bound pointers on the caller's thread,
 * while worker calls get only the library path and copied arguments and answer through a future.
 * Error text from code-returning workers is parked in m_pendingError, which lastError() hands out
 * once, ahead of the core's own text.
 */
#include "app/core/kiln_ffi_bindings.h"

#include "app/core/core_errors.h"
#include "app/core/core_library_pin.h"
#include "app/core/core_text.h"
#include "app/core/core_worker_calls.h"
#include "app/core/lane_swap_result.h"
#include "app/log/log_text.h"
#include "app/log/secure_logger.h"
#include "app/platform/native_library.h"
#include "app/platform/pinned_digest_verifier.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/runtime/worker.h"

#include <algorithm>

namespace {

constexpr char kNotInitialized[] = "KilnFfiBindings not initialized. Call initialize() first.";
// The self-tests rely on no real outbound carrying this tag or the next one. A configured outbound
// with either name would make the answers meaningless.
constexpr char kSwapSentinel[] = "__zyn_self_test_unloaded_tag_sentinel__do_not_use__v291";
constexpr char kSessionSentinel[] = "__zyn_self_test_session_term_sentinel_v292";

// Kept a plain function so that its address can be handed on as the log callback of bind() and
// decodeCoreJsonReply().
void coreLog(const QString& line)
{
    appLog(line);
}

QByteArray jsonList(const QStringList& items)
{
    // Starts as an array because a default Json is null: an empty list has to reach the core as []
    // and not as null.
    Json list = Json::array();
    for (const QString& item : items)
        list.push_back(toJson(item));
    return compactJson(list);
}

// The kind of a failure, as logs name it: the error's code, or its type's description.
QString errorKind(const std::exception_ptr& error)
{
    try {
        // An exception_ptr cannot be inspected directly, so it is rethrown to learn its type.
        // Anything but an AppError lands in the empty handler and falls through to the general
        // description.
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.code();
    } catch (...) {
    }
    return describeException(error);
}

// Returns a reference to the pointer so that instance() can fill the slot, while instanceExists()
// can look at it without creating the object.
KilnFfiBindings*& instanceSlot()
{
    static KilnFfiBindings* bindings = nullptr;
    return bindings;
}

} // namespace

KilnFfiBindings::KilnFfiBindings(Dependencies dependencies)
    : m_deps(std::move(dependencies))
{
}

KilnFfiBindings& KilnFfiBindings::instance()
{
    KilnFfiBindings*& slot = instanceSlot();
    if (!slot) {
        // Both callbacks below hold this shared_ptr, so the locator lives as long as either of
        // them does. Creating the bindings does not load the library; that waits for initialize().
        auto locator = std::make_shared<CoreLibraryLocator>(CoreLibraryLocator::forProcess(&appLog));
        Dependencies deps;
        deps.findLibrary = [locator] { return locator->findCoreLibrary(); };
        deps.displayPath = [locator](const QString& path) { return locator->displayLibraryPath(path); };
        deps.verifier = std::make_shared<PinnedDigestVerifier>(pinnedCoreLibraryDigests(), &appLog);
        slot = new KilnFfiBindings(std::move(deps)); // lives until exit, like every service
    }
    return *slot;
}

bool KilnFfiBindings::instanceExists()
{
    return instanceSlot() != nullptr;
}

// --- Loading ---------------------------------------------------------------------------

Future<bool> KilnFfiBindings::initialize()
{
    // There are three cases: a finished load answers at once, a running one is shared, and
    // otherwise a new one starts. A failed load leaves neither m_initialized nor m_inFlight set,
    // so a later call tries again from the beginning.
    if (m_initialized)
        return Future<bool>::ready(true);
    if (m_inFlight) {
        coreLog(QStringLiteral("[ZynCore] initialize() joined in-flight library load"));
        return *m_inFlight;
    }
    Future<bool> op = load();
    // Stored before the callback is attached, so a load that has already finished by then still
    // finds its own entry to clear.
    m_inFlight = op;
    std::weak_ptr<int> alive = m_lifetime;
    // The weak_ptr expires together with this object, so it must be tested before any member is
    // touched. The sameAs() test makes a load clear only its own entry and never that of a later
    // load.
    op.onReady([this, alive, op] {
        if (!alive.expired() && m_inFlight && m_inFlight->sameAs(op))
            m_inFlight.reset();
    });
    return op;
}

// Guards the calls that need a loaded core. Methods that return a future catch this exception and
// hand it back as a failed future, whereas the synchronous ones let it reach the caller.
void KilnFfiBindings::ensureInitialized() const
{
    if (!m_initialized)
        throw CoreStateError(QString::fromLatin1(kNotInitialized));
}

Future<bool> KilnFfiBindings::load()
{
    return toFuture(loadTask());
}

// Finds, verifies, opens, binds and self-tests the library, in that order. A failure inside the
// try block resolves to false instead of throwing, so callers of initialize() learn the reason
// from the log only.
QCoro::Task<bool> KilnFfiBindings::loadTask()
{
    const Duration started = Clock::instance().monotonicNow();
    // The line reports m_initialized, so that flag has to be settled before finish runs: set on
    // the success path, or cleared by clearAfterFailedLoad() on the failure path.
    auto finish = [this, started](bool) {
        const qint64 elapsed = (Clock::instance().monotonicNow() - started).count();
        coreLog(QStringLiteral("[ZynCore] Library initialization completed (loaded=") + boolText(m_initialized)
            + QStringLiteral(" elapsed_ms=") + num(elapsed) + QLatin1Char(')'));
    };
    std::weak_ptr<int> alive = m_lifetime;
    try {
        const std::optional<QString> path = m_deps.findLibrary();
        if (!path) {
            coreLog(QStringLiteral("[ZynCore] Library not found in any search path"));
            finish(false);
            co_return false;
        }
        const QString shown = m_deps.displayPath(*path);
        // The gate always blocks: nothing is opened before it says yes.
        const Duration gateStarted = Clock::instance().monotonicNow();
        // Starts as false so that a missing verifier counts as a refusal: with no verifier set,
        // the library is never opened.
        bool verified = false;
        if (m_deps.verifier) {
            Future<bool> verifying = m_deps.verifier->verify(*path, shown);
            verified = co_await verifying;
        }
        // The object may have been destroyed while the coroutine was suspended. This check must
        // come before the next use of a member, and it leaves without calling finish, which reads
        // m_initialized through this.
        if (alive.expired())
            co_return false;
        coreLog(QStringLiteral("[ZynCore] DLL signature gate completed (verified=") + boolText(verified) + QStringLiteral(" elapsed_ms=")
            + num((Clock::instance().monotonicNow() - gateStarted).count()) + QStringLiteral(" path=") + shown + QLatin1Char(')'));
        if (!verified) {
            coreLog(QStringLiteral("[ZynCore] refusing to load unsigned or unverifiable DLL (path=") + shown + QLatin1Char(')'));
            finish(false);
            co_return false;
        }
        coreLog(QStringLiteral("[ZynCore] Loading library: ") + shown);
        m_library = NativeLibrary::open(*path);
        m_libraryPath = path;
        m_exports.bind(*m_library, shown, &coreLog);
        // Has to be set before the self-tests: selfTestEmbeddedDaemon() reads the capabilities
        // through capabilityBlock(), which answers nullopt while this flag is false.
        m_initialized = true;
        coreLog(QStringLiteral("[ZynCore] All required functions bound successfully (library=")
            + (m_libraryPath ? m_deps.displayPath(*m_libraryPath) : QStringLiteral("unknown"))
            + QStringLiteral(" provider_v3_response_validator=") + boolText(m_exports.zyn_provider_v3_validate_response_v1 != nullptr)
            + QLatin1Char(')'));
        // Still inside the try block, so an exception that escapes a self-test undoes the whole
        // load, even though binding had succeeded.
        runSelfTests();
        finish(true);
        co_return true;
    } catch (...) {
        // The exception is described before the state is cleared, and the state is cleared before
        // finish logs it, so the closing line says loaded=false.
        coreLog(QStringLiteral("[ZynCore] Failed to load library: ") + describeException(std::current_exception()));
        clearAfterFailedLoad();
    }
    finish(false);
    co_return false;
}

// Puts the object back into its state before the load. Resetting the exports makes each
// optional-export check answer "absent" again, and dropping the path makes the worker calls refuse
// to start.
void KilnFfiBindings::clearAfterFailedLoad()
{
    m_exports = CoreExports();
    m_initialized = false;
    m_library.reset(); // the handle is dropped, never closed
    m_libraryPath.reset();
}

// Runs right after binding, before initialize() reports success. Only the swap test can take a
// capability away; the other two write log lines and change nothing.
void KilnFfiBindings::runSelfTests()
{
    selfTestInPlaceSwap();
    selfTestSessionTermination();
    selfTestEmbeddedDaemon();
}

// Asks the core to activate a tag that should not exist and expects a refusal. A nonzero code
// keeps the swap enabled whatever the text says; the text only decides which line is logged. For
// example, -1 with "Outbound Not Found" passes, because the comparison is done in lower case. Only
// a return of 0 disables the swap.
void KilnFfiBindings::selfTestInPlaceSwap()
{
    if (!m_exports.zyn_set_active_outbound)
        return;
    const QByteArray sentinel(kSwapSentinel);
    const int32_t rc = m_exports.zyn_set_active_outbound(sentinel.constData());
    if (rc != 0) {
        // A null error text becomes an empty string, which matches neither phrase and is logged as
        // unexpected text.
        const QString error = takeCoreText(m_exports.zyn_last_error(), m_exports.zyn_frs).value_or(QString());
        const QString lower = error.toLower();
        if (lower.contains(QLatin1String("not found")) || lower.contains(QLatin1String("outboundmanager")))
            coreLog(QStringLiteral("[ZynCore] In-place outbound swap self-test passed: set_active_outbound on unloaded tag returned ")
                + num(rc) + QStringLiteral(" with expected error text"));
        else
            coreLog(QStringLiteral("[ZynCore] In-place outbound swap self-test: set_active_outbound returned ") + num(rc)
                + QStringLiteral(" with unexpected error text \"") + error + QStringLiteral("\"; capability stays enabled"));
        return;
    }
    // The core accepted a tag that cannot exist: its swap cannot be trusted.
    try {
        // Has to run before the pointer is cleared below, since afterwards there is nothing to
        // call through. A throw is swallowed so that the swap is still disabled and the load can
        // go on.
        m_exports.zyn_set_active_outbound(nullptr);
    } catch (...) {
    }
    m_exports.zyn_set_active_outbound = nullptr;
    // With this pointer null, swapOutbound() answers -2, the same code it gives for a core that
    // lacks the export.
    m_exports.zyn_swap_outbound = nullptr;
    coreLog(QStringLiteral("[ZynCore] In-place outbound swap SELF-TEST FAILED: set_active_outbound(") + QString::fromLatin1(kSwapSentinel)
        + QStringLiteral(
            ") returned 0 for a tag that cannot exist; in-place swap is disabled and node switches use disconnect and connect"));
}

// Both -1 and 0 count as a pass, since a core may either reject an unknown tag or report that
// nothing was done for it. Any other code is logged, and the export stays bound in every case.
void KilnFfiBindings::selfTestSessionTermination()
{
    if (!m_exports.zyn_terminate_outbound_sessions)
        return;
    const QByteArray sentinel(kSessionSentinel);
    const int32_t rc = m_exports.zyn_terminate_outbound_sessions(sentinel.constData());
    if (rc == -1 || rc == 0)
        coreLog(QStringLiteral("[ZynCore] Session termination self-test passed: terminate_outbound_sessions on sentinel tag returned ")
            + num(rc));
    else
        coreLog(QStringLiteral("[ZynCore] Session termination self-test: terminate_outbound_sessions returned ") + num(rc)
            + QStringLiteral(" for sentinel tag ") + QString::fromLatin1(kSessionSentinel));
}

// Reads the daemon's state from two sources, the port export and the "cored" capabilities block,
// and logs whether they agree. Before a start the port should be -1. Values such as 0 or 70000
// fall outside 1 to 65535 and are reported as unexpected, while 8080 would mean that a daemon is
// already listening.
void KilnFfiBindings::selfTestEmbeddedDaemon()
{
    if (!m_exports.zyn_cored_listening_port)
        return;
    const int32_t port = m_exports.zyn_cored_listening_port();
    if (port == -1)
        coreLog(QStringLiteral("[ZynCore] Embedded cored self-test passed: listening_port=-1 pre-start (not running)"));
    else if (port < 1 || port > 65535)
        coreLog(QStringLiteral("[ZynCore] Embedded cored self-test: listening_port returned unexpected value ") + num(port)
            + QStringLiteral(" (expected -1 not-running OR positive in-range port). Capability NOT disabled — call-site validation will "
                             "catch real issues."));
    else
        coreLog(QStringLiteral("[ZynCore] Embedded cored self-test: listening_port=") + num(port)
            + QStringLiteral(" pre-start (already running from a previous app instance? or ABI returns last-known port instead of -1?). "
                             "Capability NOT disabled — production code re-checks after start."));
    const std::optional<Json> block = embeddedDaemonCapability();
    if (!block) {
        coreLog(QStringLiteral(
            "[ZynCore] Embedded cored: capabilities-JSON cored block absent (kernel <v2.10.1 OR zyn_capabilities not bound). "
            "Higher layers will treat as unsupported."));
        return;
    }
    // Strict on purpose of type: a missing key, the number 1 or the string "true" all count as
    // false, and get<bool>() is reached only for a real boolean.
    auto isTrue = [&block](const char* key) {
        const auto it = block->find(key);
        return it != block->end() && it->is_boolean() && it->get<bool>();
    };
    const bool supported = isTrue("embedded_supported");
    const bool running = isTrue("running");
    std::optional<qint64> reported;
    const auto it = block->find("listening_port");
    // JSON numbers may arrive as floating point, so 8080.0 is read as a double and cut to 8080. A
    // null or a string leaves the value unset, and the log then shows "null".
    if (it != block->end() && it->is_number())
        reported = it->is_number_float() ? qint64(it->get<double>()) : it->get<qint64>();
    coreLog(QStringLiteral("[ZynCore] Embedded cored: capabilities-JSON: embedded_supported=") + boolText(supported)
        + QStringLiteral(" running=") + boolText(running) + QStringLiteral(" listening_port=")
        + (reported ? num(*reported) : QStringLiteral("null")));
    // A running daemon should have a positive port. With port -1, port > 0 is false, so
    // running=false agrees and logs nothing, while running=true brings the warning. The mismatch
    // is only logged, because the two values were read at different moments.
    if (running != (port > 0))
        coreLog(QStringLiteral("[ZynCore] Embedded cored: WARN — capabilities-JSON running=") + boolText(running)
            + QStringLiteral(" but listening_port=") + num(port)
            + QStringLiteral(". Likely a race between two probes; production code re-reads after every start/stop boundary."));
}

// --- Conventions -----------------------------------------------------------------------

std::optional<Json> KilnFfiBindings::decodeJsonReply(char* text, const QString& label) const
{
    // Common path for the JSON replies of direct calls. The raw text travels together with
    // zyn_frs, so callers must not use the pointer again after this.
    return decodeCoreJsonReply(text, m_exports.zyn_frs, label, &coreLog);
}

// Gives the parked worker error first and the core's own text only when none is parked. Reading a
// parked error consumes it, so a second call goes to the core. A parked text of blanks alone is
// also consumed and answers nullopt, without falling through to the core in the same call.
std::optional<QString> KilnFfiBindings::lastError()
{
    if (m_pendingError) {
        const QString taken = *m_pendingError;
        m_pendingError.reset();
        if (taken.trimmed().isEmpty())
            return std::nullopt;
        return taken;
    }
    // Both exports are needed: one yields the text, and the other is handed to takeCoreText()
    // along with it.
    if (!m_exports.zyn_last_error || !m_exports.zyn_frs)
        return std::nullopt;
    const std::optional<QString> text = takeCoreText(m_exports.zyn_last_error(), m_exports.zyn_frs);
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text;
}

// An empty text clears the slot, so a worker call that ends without an error also removes what an
// earlier call left there.
void KilnFfiBindings::storePendingError(const QString& error)
{
    if (error.isEmpty())
        m_pendingError.reset();
    else
        m_pendingError = error;
}

// --- Worker calls ----------------------------------------------------------------------

Future<qint64> KilnFfiBindings::codeWorker(const char* exportName, std::optional<QByteArray> argument, const QString& missingPathText,
    std::function<QString(const NativeCallResult&)> logLine)
{
    // The shared route for exports that return a code. Without a path the worker would have
    // nothing to open, so the caller gets a failed future with its own message rather than an
    // exception.
    if (!m_libraryPath)
        return Future<qint64>::failed(std::make_exception_ptr(CoreStateError(missingPathText)));
    const QString path = *m_libraryPath;
    // The worker captures copies and no this, so it can outlast the object. exportName is copied
    // as a bare pointer, so it must point to storage that stays valid until the worker has run;
    // the callers pass string literals.
    Future<NativeCallResult> call
        = runInWorker([path, exportName, argument] { return CoreWorkerCalls::callCodeExport(path, exportName, argument); });
    Completer<qint64> out;
    std::weak_ptr<int> alive = m_lifetime;
    call.onReady([this, alive, call, out, logLine]() mutable {
        if (call.hasError()) {
            out.fail(call.error()); // nothing stored, nothing logged
            return;
        }
        const NativeCallResult result = call.result();
        // The call finished even if its caller stopped waiting: the error text and the line
        // are still written.
        if (!alive.expired()) {
            // Stored before out.complete() below, so code that resumes on the result and calls
            // lastError() at once gets the text of this call and not that of the one before.
            storePendingError(result.error);
            coreLog(logLine(result));
        }
        // Done even when the object is gone: the code comes from the worker's result and needs no
        // member, and a waiting caller would otherwise never be answered.
        out.complete(result.code);
    });
    return out.future();
}

Future<qint64> KilnFfiBindings::start(const QString& configJson)
{
    // Turns the exception into a failed future, so a caller sees a missing load in the same place
    // as a worker failure. The other future-returning calls that use ensureInitialized() follow
    // the same pattern.
    try {
        ensureInitialized();
    } catch (...) {
        return Future<qint64>::failed(std::current_exception());
    }
    return codeWorker("zyn_begin", coreArgument(configJson), QStringLiteral("start called before initialize() — _libraryPath is null"),
        [](const NativeCallResult& r) {
            return QStringLiteral("[ZynCore] start() -> ") + num(r.code) + QStringLiteral(" (worker isolate)");
        });
}

Future<qint64> KilnFfiBindings::stop()
{
    try {
        ensureInitialized();
    } catch (...) {
        return Future<qint64>::failed(std::current_exception());
    }
    // The nullopt stands for an export called with no argument, which differs from passing an
    // empty string.
    return codeWorker(
        "zyn_end", std::nullopt, QStringLiteral("stop called before initialize() — _libraryPath is null"), [](const NativeCallResult& r) {
            return QStringLiteral("[ZynCore] stop() -> ") + num(r.code) + QStringLiteral(" (worker isolate)");
        });
}

Future<qint64> KilnFfiBindings::updateNativeTunBypass(const QStringList& addresses)
{
    try {
        ensureInitialized();
    } catch (...) {
        return Future<qint64>::failed(std::current_exception());
    }
    // The bound pointer serves here only to test for presence; the worker is given the export's
    // name and the library path instead. An absent export answers with a ready -2, not a failed
    // future, so the caller can put the update off.
    if (!m_exports.zyn_update_bypass_ips) {
        coreLog(
            QStringLiteral("[ZynCore] updateNativeTunBypass: FFI symbol not bound (older core) — returning -2 synthetic (core_err=(symbol "
                           "missing)); caller will defer until reconnect"));
        return Future<qint64>::ready(-2);
    }
    // The count is taken now because the log line is built later, when the caller's list may be
    // gone. Three addresses, code 0 and no error text give "updateNativeTunBypass(3 IPs) -> 0
    // (worker isolate)".
    const qint64 n = addresses.size();
    return codeWorker("zyn_update_bypass_ips", jsonList(addresses),
        QStringLiteral("updateNativeTunBypass called before initialize() — _libraryPath is null"), [n](const NativeCallResult& r) {
            return QStringLiteral("[ZynCore] updateNativeTunBypass(") + num(n) + QStringLiteral(" IPs) -> ") + num(r.code)
                + (r.error.isEmpty() ? QString() : QStringLiteral(", core_err=") + r.error) + QStringLiteral(" (worker isolate)");
        });
}

// Runs the blocking start on a worker and resolves with its final code. startNativeTunAsync()
// instead calls the core directly and returns a task number to poll.
Future<qint64> KilnFfiBindings::startNativeTun(const QStringList& bypassAddresses)
{
    try {
        ensureInitialized();
    } catch (...) {
        return Future<qint64>::failed(std::current_exception());
    }
    if (!m_exports.zyn_tun_native_start) {
        coreLog(QStringLiteral("[ZynCore] Native desktop TUN FFI not available"));
        return Future<qint64>::ready(-2);
    }
    const qint64 n = bypassAddresses.size();
    return codeWorker("zyn_tun_native_start", jsonList(bypassAddresses),
        QStringLiteral("startNativeTun called before initialize() — _libraryPath is null"), [n](const NativeCallResult& r) {
            return QStringLiteral("[ZynCore] startNativeTun(") + num(n) + QStringLiteral(" bypass IPs) -> ") + num(r.code)
                + QStringLiteral(" (worker isolate)");
        });
}

Future<qint64> KilnFfiBindings::reloadRouting(const QString& routingJson)
{
    try {
        ensureInitialized();
    } catch (...) {
        return Future<qint64>::failed(std::current_exception());
    }
    // Unlike the TUN calls, a missing export is an error here and not -2, so callers should know
    // that the core supports this before they ask.
    if (!m_exports.zyn_reload_routing)
        return Future<qint64>::failed(
            std::make_exception_ptr(CoreStateError(QStringLiteral("reloadRouting called on a core without zyn_reload_routing support"))));
    return codeWorker("zyn_reload_routing", coreArgument(routingJson),
        QStringLiteral("reloadRouting called before initialize() - _libraryPath is null"), [](const NativeCallResult& r) {
            return QStringLiteral("[ZynCore] reloadRouting() -> ") + num(r.code) + QStringLiteral(" (worker isolate)");
        });
}

// --- Engine and state ------------------------------------------------------------------

int KilnFfiBindings::setCrashDir(const QString& directory)
{
    ensureInitialized();
    // Absence answers -1 here and in setUdpFailLoud(), but -2 in setCoreFileLogEnabled(). Callers
    // cannot test for one common "not available" code.
    if (!m_exports.zyn_set_crash_dir) {
        coreLog(QStringLiteral("[ZynCore] setCrashDir skipped — core lacks zyn_set_crash_dir"));
        return -1;
    }
    // Owns the bytes that constData() points into, so it must stay alive until the core call has
    // returned.
    const QByteArray arg = coreArgument(directory);
    const int rc = m_exports.zyn_set_crash_dir(arg.constData());
    coreLog(QStringLiteral("[ZynCore] setCrashDir(") + directory + QStringLiteral(") -> ") + num(rc));
    return rc;
}

// zyn_setup is called without a null check, as are zyn_state, zyn_ver, zyn_qu and zyn_qd. These
// calls count on a successful load having bound them, so making one of them optional would mean
// adding a check here.
int KilnFfiBindings::init(const QString& dataDirectory)
{
    ensureInitialized();
    const QByteArray arg = coreArgument(dataDirectory);
    const int rc = m_exports.zyn_setup(arg.constData());
    coreLog(QStringLiteral("[ZynCore] init(datDir=") + dataDirectory + QStringLiteral(") -> ") + num(rc));
    return rc;
}

bool KilnFfiBindings::isRunning() const
{
    ensureInitialized();
    return m_exports.zyn_state() == 1;
}

// Passes the core's number on unchanged. A nullopt means that the core cannot report a lifecycle
// state, which is not the same as any state value.
std::optional<int> KilnFfiBindings::lifecycleState() const
{
    ensureInitialized();
    if (!m_exports.zyn_lifecycle_state)
        return std::nullopt;
    return m_exports.zyn_lifecycle_state();
}

QString KilnFfiBindings::coreVersion() const
{
    ensureInitialized();
    return takeCoreText(m_exports.zyn_ver(), m_exports.zyn_frs).value_or(QStringLiteral("unknown"));
}

int KilnFfiBindings::setUdpFailLoud(bool on)
{
    ensureInitialized();
    if (!m_exports.zyn_set_udp_fail_loud) {
        coreLog(QStringLiteral("[ZynCore] setUdpFailLoud skipped — pre-v2.14.0 core"));
        return -1;
    }
    const int rc = m_exports.zyn_set_udp_fail_loud(on ? 1 : 0);
    coreLog(QStringLiteral("[ZynCore] setUdpFailLoud(") + boolText(on) + QStringLiteral(") -> ") + num(rc));
    return rc;
}

int KilnFfiBindings::setCoreFileLogEnabled(bool enabled)
{
    ensureInitialized();
    if (!m_exports.zyn_set_file_log_enabled) {
        coreLog(QStringLiteral("[ZynCore] Optional core file log FFI not available"));
        return -2;
    }
    const int rc = m_exports.zyn_set_file_log_enabled(enabled ? 1 : 0);
    coreLog(QStringLiteral("[ZynCore] setCoreFileLogEnabled(") + boolText(enabled) + QStringLiteral(") -> ") + num(rc));
    return rc;
}

// --- Counters, status, capabilities, flows ---------------------------------------------

qint64 KilnFfiBindings::queryUploadBytes() const
{
    ensureInitialized();
    return m_exports.zyn_qu();
}

qint64 KilnFfiBindings::queryDownloadBytes() const
{
    ensureInitialized();
    return m_exports.zyn_qd();
}

// Asks the core anew on each call and caches nothing, so two feature tests in a row may see
// different documents. It throws before a load; capabilityBlock() checks for that case first.
std::optional<Json> KilnFfiBindings::queryCapabilities() const
{
    ensureInitialized();
    if (!m_exports.zyn_capabilities)
        return std::nullopt;
    return decodeJsonReply(m_exports.zyn_capabilities(), QStringLiteral("queryCapabilities"));
}

std::optional<Json> KilnFfiBindings::queryRuntimeStatus() const
{
    ensureInitialized();
    if (!m_exports.zyn_runtime_status)
        return std::nullopt;
    return decodeJsonReply(m_exports.zyn_runtime_status(), QStringLiteral("queryRuntimeStatus"));
}

std::optional<Json> KilnFfiBindings::queryEgressTraffic(const QString& requestJson) const
{
    ensureInitialized();
    if (!m_exports.zyn_egress_traffic)
        return std::nullopt;
    const QByteArray arg = coreArgument(requestJson);
    return decodeJsonReply(m_exports.zyn_egress_traffic(arg.constData()), QStringLiteral("queryEgressTraffic"));
}

std::optional<QString> KilnFfiBindings::queryRecentFlows(qint64 limit) const
{
    ensureInitialized();
    if (!m_exports.zyn_query_recent_flows)
        return std::nullopt;
    // The clamp comes before the cast because a negative limit would wrap to a huge unsigned
    // number: -5 would become 4294967291. With the clamp, -5 asks for 1 flow and 50000 asks for
    // 10000. The reply is returned as text and is not parsed.
    return takeCoreText(m_exports.zyn_query_recent_flows(uint32_t(std::clamp<qint64>(limit, 1, 10000))), m_exports.zyn_frs);
}

std::optional<QString> KilnFfiBindings::queryPendingFlows(qint64 limit) const
{
    ensureInitialized();
    if (!m_exports.zyn_query_pending_flows)
        return std::nullopt;
    // Works like queryRecentFlows() with a lower ceiling of 500, which is also the largest batch
    // that acknowledgeUploadedFlows() accepts.
    return takeCoreText(m_exports.zyn_query_pending_flows(uint32_t(std::clamp<qint64>(limit, 1, 500))), m_exports.zyn_frs);
}

bool KilnFfiBindings::acknowledgeUploadedFlows(const Json& keys) const
{
    ensureInitialized();
    // Bad input is refused before the core is called: an empty array gives false, 500 keys go
    // through and 501 do not. False can therefore mean a missing export, a refused batch or a
    // negative code from the core.
    if (!m_exports.zyn_acknowledge_uploaded_flows || !keys.is_array() || keys.empty() || keys.size() > 500)
        return false;
    const QByteArray arg = compactJson(keys);
    return m_exports.zyn_acknowledge_uploaded_flows(arg.constData()) >= 0;
}

// Only a boolean true counts; a missing document, a missing key or another type gives false. It
// goes through queryCapabilities(), so it throws before a load instead of answering false.
bool KilnFfiBindings::mixedInboundSupported() const
{
    const std::optional<Json> doc = queryCapabilities();
    if (!doc)
        return false;
    const auto it = doc->find("mixed_inbound_supported");
    return it != doc->end() && it->is_boolean() && it->get<bool>();
}

// --- Service API exports ---------------------------------------------------------------

std::optional<Json> KilnFfiBindings::providerV3SelectV2(const QString& inputJson, quint64 nowUnix) const
{
    ensureInitialized();
    if (!m_exports.zyn_provider_v3_select_v2)
        return std::nullopt;
    const QByteArray arg = coreArgument(inputJson);
    // The time is the caller's nowUnix; no clock is read here, so the same input and time can be
    // replayed.
    return decodeJsonReply(m_exports.zyn_provider_v3_select_v2(arg.constData(), 1, nowUnix), QStringLiteral("selectProviderV3Contract"));
}

std::optional<Json> KilnFfiBindings::providerV3SelectMutationV1(const QString& action, const QString& manifestJson) const
{
    ensureInitialized();
    if (!m_exports.zyn_provider_v3_select_mutation_v1)
        return std::nullopt;
    const QByteArray a = coreArgument(action);
    const QByteArray m = coreArgument(manifestJson);
    return decodeJsonReply(
        m_exports.zyn_provider_v3_select_mutation_v1(a.constData(), m.constData()), QStringLiteral("selectProviderV3Mutation"));
}

// operation and body cross over as bare pointers with no length, so they must be text without
// embedded zero bytes. The bool is sent as 1 or 0 for the C interface.
std::optional<Json> KilnFfiBindings::providerV3ValidateResponseV1(
    const QByteArray& operation, int status, const QByteArray& body, bool allowFallback) const
{
    ensureInitialized();
    if (!m_exports.zyn_provider_v3_validate_response_v1)
        return std::nullopt;
    return decodeJsonReply(
        m_exports.zyn_provider_v3_validate_response_v1(operation.constData(), status, body.constData(), allowFallback ? 1 : 0),
        QStringLiteral("validateProviderV3Response"));
}

// --- TUN -------------------------------------------------------------------------------

std::optional<Json> KilnFfiBindings::probeTun() const
{
    ensureInitialized();
    if (!m_exports.zyn_tun_probe)
        return std::nullopt;
    return decodeJsonReply(m_exports.zyn_tun_probe(), QStringLiteral("probeTun"));
}

// Returns the core's task number straight away. The caller passes it to nativeTunStartStatus() to
// follow progress and to forgetNativeTunStart() when done with it. A -2 from here means that the
// export is absent and is not a task to poll.
qint64 KilnFfiBindings::startNativeTunAsync(const QStringList& bypassAddresses)
{
    ensureInitialized();
    if (!m_exports.zyn_tun_native_start_async) {
        coreLog(QStringLiteral("[ZynCore] Async TUN start unavailable on this core; caller should fall back to sync startNativeTun"));
        return -2;
    }
    const QByteArray arg = jsonList(bypassAddresses);
    const qint64 task = m_exports.zyn_tun_native_start_async(arg.constData());
    coreLog(
        QStringLiteral("[ZynCore] startNativeTunAsync(") + num(bypassAddresses.size()) + QStringLiteral(" IPs) -> task_id=") + num(task));
    return task;
}

int KilnFfiBindings::nativeTunStartStatus(qint64 task) const
{
    ensureInitialized();
    if (!m_exports.zyn_tun_native_start_status)
        return -2;
    return m_exports.zyn_tun_native_start_status(task);
}

void KilnFfiBindings::forgetNativeTunStart(qint64 task) const
{
    ensureInitialized();
    if (m_exports.zyn_tun_native_start_forget)
        m_exports.zyn_tun_native_start_forget(task);
}

// Does not throw before a load but answers -2 and logs loaded=false, so it can be called without
// knowing whether the core is there. A positive result is the number of routes removed, 0 means
// there was nothing to do, and a negative one is a failure.
int KilnFfiBindings::recoverOrphanedNativeTun()
{
    if (!m_initialized || !m_exports.zyn_tun_native_recover_orphans) {
        coreLog(QStringLiteral("[ZynCore] recoverOrphanedNativeTun: zyn_tun_native_recover_orphans not bound (loaded=")
            + boolText(m_initialized) + QStringLiteral(") — returning -2 synthetic"));
        return -2;
    }
    const int rc = m_exports.zyn_tun_native_recover_orphans();
    if (rc >= 1) {
        coreLog(QStringLiteral("[ZynCore] recoverOrphanedNativeTun() -> ") + num(rc)
            + QStringLiteral(" stale split route(s) deleted from a prior unclean exit"));
    } else if (rc == 0) {
        coreLog(QStringLiteral("[ZynCore] recoverOrphanedNativeTun() -> 0 (nothing to recover)"));
    } else {
        std::optional<QString> error;
        // The error text only enriches the log line. A throw while reading it is swallowed so that
        // the caller still receives the code.
        try {
            error = lastError();
        } catch (...) {
        }
        coreLog(QStringLiteral("[ZynCore] recoverOrphanedNativeTun() -> ") + num(rc) + QStringLiteral(" (core_err=")
            + error.value_or(QStringLiteral("(no detail)")) + QLatin1Char(')'));
    }
    return rc;
}

// --- Outbounds, egress and multi-path --------------------------------------------------

Future<OutboundSwapResult> KilnFfiBindings::swapOutbounds(const QString& outboundsJson)
{
    // Reports a missing load or export as the unsupported result, neither throwing nor failing the
    // future, so callers have one result type to examine.
    if (!m_initialized || !m_exports.zyn_swap_outbounds || !m_libraryPath || m_libraryPath->isEmpty())
        return Future<OutboundSwapResult>::ready(OutboundSwapResult::unsupported());
    const QString path = *m_libraryPath;
    const QByteArray arg = coreArgument(outboundsJson);
    // The timeout of 15000 is in milliseconds, the unit in which this code logs its Duration
    // counts, so the caller waits 15 seconds at most. Running out of time arrives below as an
    // error of the future, like a failure of the worker.
    Future<NativeCallResult> call = withTimeout(
        runInWorker([path, arg] { return CoreWorkerCalls::callCodeExportErrorWhenNegative(path, "zyn_swap_outbounds", arg); }),
        Duration(15000));
    Completer<OutboundSwapResult> out;
    std::weak_ptr<int> alive = m_lifetime;
    const qint64 bytes = arg.size();
    call.onReady([this, alive, call, out, bytes]() mutable {
        // Completes even though the object is gone, since the caller may still be waiting. Unlike
        // codeWorker(), it answers a failure with -2 and not the worker's code.
        if (alive.expired()) {
            out.complete(OutboundSwapResult::failed(-2));
            return;
        }
        // The parked text is cleared here, or lastError() would present an earlier call's error as
        // the reason for this failure. codeWorker() leaves it alone in the same situation.
        if (call.hasError()) {
            // The worker is not stopped; its late reply goes nowhere.
            m_pendingError.reset();
            coreLog(QStringLiteral("[ZynCore] swapOutbounds worker did not return (error=") + errorKind(call.error()) + QLatin1Char(')'));
            out.complete(OutboundSwapResult::failed(-2));
            return;
        }
        const NativeCallResult r = call.result();
        storePendingError(r.error);
        // Classified from the code and the error text together, so both must come from the same
        // worker result.
        const OutboundSwapResult result = LaneSwapResult::fromCode(r.code, r.error);
        coreLog(QStringLiteral("[ZynCore] swapOutbounds(") + num(bytes) + QStringLiteral("B) -> ") + num(r.code) + QStringLiteral(" (")
            + result.caseName() + QStringLiteral(") (worker isolate)"));
        out.complete(result);
    });
    return out.future();
}

// Calls the core on the caller's thread and has no timeout, in contrast to swapOutbounds(). It
// also answers -2 after the swap self-test has cleared the pointer.
int KilnFfiBindings::swapOutbound(const QString& outboundJson)
{
    ensureInitialized();
    if (!m_exports.zyn_swap_outbound)
        return -2;
    const QByteArray arg = coreArgument(outboundJson);
    const int rc = m_exports.zyn_swap_outbound(arg.constData());
    coreLog(QStringLiteral("[ZynCore] swapOutbound(") + num(arg.size()) + QStringLiteral("B) -> ") + num(rc));
    return rc;
}

// Needs the capability export, an answer of exactly 1, and the related calls as well. It works
// without a load check: the null pointer of an unloaded core ends the test before anything is
// called.
bool KilnFfiBindings::supportsTransactionalEgress() const
{
    // Asked each time: a core may change its answer.
    return m_exports.zyn_transactional_egress_build_capability_v1 && m_exports.zyn_transactional_egress_build_capability_v1() == 1
        && m_exports.hasTransactionalEgressCalls();
}

// The future fails when the core is not loaded, when the worker fails or when the reply is not
// JSON. It resolves to nullopt when the feature is unsupported, when there is no text or when the
// JSON is not an object. So "{}" gives an empty object, "[]" gives nullopt and "{" gives a
// failure.
Future<std::optional<Json>> KilnFfiBindings::transactionalJsonCall(const QString& exportName, const std::optional<QString>& requestJson)
{
    using Reply = std::optional<Json>;
    try {
        ensureInitialized();
    } catch (...) {
        return Future<Reply>::failed(std::current_exception());
    }
    if (!supportsTransactionalEgress() || !m_libraryPath || m_libraryPath->isEmpty())
        return Future<Reply>::ready(std::nullopt);
    const QString path = *m_libraryPath;
    std::optional<QByteArray> request;
    if (requestJson)
        request = coreArgument(*requestJson);
    Future<std::optional<QString>> call
        = runInWorker([path, exportName, request] { return CoreWorkerCalls::callTransactionalJson(path, exportName, request); });
    Completer<Reply> out;
    // Captures no this and touches no member, so it needs no lifetime check. For the same reason
    // it leaves m_pendingError alone, and lastError() does not describe its failures.
    call.onReady([call, out]() mutable {
        if (call.hasError()) {
            out.fail(call.error());
            return;
        }
        const std::optional<QString> text = call.result();
        if (!text) {
            out.complete(Reply());
            return;
        }
        const std::optional<Json> value = parseJson(text->toStdString());
        if (!value) {
            out.failWith(CoreFormatError(QStringLiteral("transactional egress reply is not JSON")));
            return;
        }
        out.complete(value->is_object() ? Reply(*value) : Reply());
    });
    return out.future();
}

bool KilnFfiBindings::transactionalEgressConnectionSessionSupported() const
{
    return m_exports.zyn_transactional_egress_connection_session_v1 && m_exports.zyn_transactional_egress_connection_session_v1() == 1;
}

int KilnFfiBindings::mirelSubscribe(const QString& json)
{
    ensureInitialized();
    if (!m_exports.zyn_mirel_subscribe) {
        coreLog(QStringLiteral("[ZynCore] Mirel FFI not available"));
        return -2;
    }
    const QByteArray arg = coreArgument(json);
    const int rc = m_exports.zyn_mirel_subscribe(arg.constData());
    coreLog(QStringLiteral("[ZynCore] mirelSubscribe() -> ") + num(rc));
    return rc;
}

std::optional<Json> KilnFfiBindings::mirelStatus() const
{
    ensureInitialized();
    if (!m_exports.zyn_mirel_status)
        return std::nullopt;
    return decodeJsonReply(m_exports.zyn_mirel_status(), QStringLiteral("mirelStatus"));
}

// --- Local daemon ----------------------------------------------------------------------

int KilnFfiBindings::coredStart()
{
    ensureInitialized();
    if (!m_exports.zyn_cored_start)
        return -2;
    // Port 0: the core picks a free one and answers it.
    const int rc = m_exports.zyn_cored_start(0);
    if (rc >= 0) {
        coreLog(QStringLiteral("[ZynCore] coredStart(port=0) -> bound on 127.0.0.1:") + num(rc));
    } else {
        const std::optional<QString> error = lastError();
        coreLog(QStringLiteral("[ZynCore] coredStart(port=0) -> ") + num(rc) + QStringLiteral(" (error: ")
            + error.value_or(QStringLiteral("(none)")) + QLatin1Char(')'));
    }
    return rc;
}

int KilnFfiBindings::coredStop()
{
    ensureInitialized();
    if (!m_exports.zyn_cored_stop)
        return -2;
    const int rc = m_exports.zyn_cored_stop();
    coreLog(QStringLiteral("[ZynCore] coredStop() -> ") + num(rc));
    return rc;
}

// -2 means that the export is absent, while the self-test treats the core's own -1 as "not
// running". Callers have to keep the two apart.
int KilnFfiBindings::coredListeningPort() const
{
    ensureInitialized();
    if (!m_exports.zyn_cored_listening_port)
        return -2;
    return m_exports.zyn_cored_listening_port();
}

// --- Bundles ---------------------------------------------------------------------------

std::optional<Json> KilnFfiBindings::bundleStatus() const
{
    ensureInitialized();
    if (!m_exports.zyn_bundle_status)
        return std::nullopt;
    return decodeJsonReply(m_exports.zyn_bundle_status(), QStringLiteral("bundleStatus"));
}

int KilnFfiBindings::bundleSetClientIdentity(const QString& json)
{
    ensureInitialized();
    if (!m_exports.zyn_bundle_set_client_identity)
        return -2;
    const QByteArray arg = coreArgument(json);
    const int rc = m_exports.zyn_bundle_set_client_identity(arg.constData());
    coreLog(QStringLiteral("[ZynCore] bundleSetClientIdentity(") + num(arg.size()) + QStringLiteral("B) -> ") + num(rc));
    return rc;
}

// Sends one object holding only the fields that have a value; unset and empty ones are left out,
// not sent as "". With only airportId "a1" the text is {"airport_id":"a1"}, and with none it is
// {}, because the value starts as an object.
int KilnFfiBindings::setClientIdentityFields(const std::optional<QString>& authAccountHash, const std::optional<QString>& userEmail,
    const std::optional<QString>& airportId, const std::optional<QString>& nodeId)
{
    Json identity = Json::object();
    auto put = [&identity](const char* key, const std::optional<QString>& value) {
        if (value && !value->isEmpty())
            identity[key] = toJson(*value);
    };
    put("auth_account_hash", authAccountHash);
    put("user_email", userEmail);
    put("airport_id", airportId);
    put("node_id", nodeId);
    return bundleSetClientIdentity(compactJsonText(identity));
}

int KilnFfiBindings::bundleSetSessionKey(const QString& hexKey)
{
    ensureInitialized();
    if (!m_exports.zyn_bundle_set_session_key)
        return -2;
    const QByteArray arg = coreArgument(hexKey);
    const int rc = m_exports.zyn_bundle_set_session_key(arg.constData());
    // Only the length is logged, so the key itself stays out of the log. Keep it so when changing
    // this line.
    coreLog(QStringLiteral("[ZynCore] bundleSetSessionKey(") + num(arg.size()) + QStringLiteral("B hex) -> ") + num(rc));
    return rc;
}

int KilnFfiBindings::bundleClearRemoteKillSwitch(const QString& switchId, quint64 sequence)
{
    ensureInitialized();
    if (!m_exports.zyn_bundle_clear_remote_kill_switch)
        return -2;
    const QString trimmed = switchId.trimmed();
    // Checked after the export, so a core without the feature answers -2 even for bad arguments.
    // An id of blanks alone or a sequence of 0 gives -1 without reaching the core.
    if (trimmed.isEmpty() || sequence < 1)
        return -1;
    const QByteArray arg = coreArgument(trimmed);
    const int rc = m_exports.zyn_bundle_clear_remote_kill_switch(arg.constData(), sequence);
    coreLog(QStringLiteral("[ZynCore] bundleClearRemoteKillSwitch() -> ") + num(rc));
    return rc;
}

// --- Debug crash triggers --------------------------------------------------------------

void KilnFfiBindings::debugTriggerPanic()
{
    ensureInitialized();
    if (!m_exports.zyn_debug_panic)
        throw CoreStateError(
            QStringLiteral("debugTriggerPanic called on a core without debug-crash-symbols; gate with hasDebugCrashTriggers"));
    // Logged before the call because control is not expected to come back from it. The other two
    // triggers keep the same order, and all three throw when the export is absent.
    coreLog(QStringLiteral("[ZynCore] debugTriggerPanic() invoked — process will panic now"));
    m_exports.zyn_debug_panic();
}

void KilnFfiBindings::debugTriggerSegfault()
{
    ensureInitialized();
    if (!m_exports.zyn_debug_segfault)
        throw CoreStateError(
            QStringLiteral("debugTriggerSegfault called on a core without debug-crash-symbols; gate with hasDebugCrashTriggers"));
    coreLog(QStringLiteral("[ZynCore] debugTriggerSegfault() invoked — process will SIGSEGV now"));
    m_exports.zyn_debug_segfault();
}

void KilnFfiBindings::debugTriggerDivzero()
{
    ensureInitialized();
    if (!m_exports.zyn_debug_divzero)
        throw CoreStateError(
            QStringLiteral("debugTriggerDivzero called on a core without debug-crash-symbols; gate with hasDebugCrashTriggers"));
    coreLog(QStringLiteral("[ZynCore] debugTriggerDivzero() invoked — process will SIGFPE now"));
    m_exports.zyn_debug_divzero();
}

// --- Feature tests over the capabilities -----------------------------------------------

std::optional<Json> KilnFfiBindings::capabilityBlock(const char* key) const
{
    // Tested here so that feature tests answer nullopt on an unloaded core; queryCapabilities()
    // would throw.
    if (!m_initialized)
        return std::nullopt; // no capabilities before a load
    const std::optional<Json> doc = queryCapabilities();
    if (!doc)
        return std::nullopt;
    const auto it = doc->find(key);
    // The block must be an object: a core that sends "cored": true is treated as if the key were
    // absent.
    if (it == doc->end() || !it->is_object())
        return std::nullopt;
    // Returns a copy, since the iterator points into doc, which ends with this method.
    return *it;
}

std::optional<Json> KilnFfiBindings::bundleRuntimeCapability() const
{
    return capabilityBlock("bundle_runtime");
}

std::optional<Json> KilnFfiBindings::embeddedDaemonCapability() const
{
    return capabilityBlock("cored");
}

std::optional<Json> KilnFfiBindings::bundleRuntimeCapabilityOfCore()
{
    // Creates the bindings if they do not exist yet but does not load the library, so asking
    // before initialize() simply gives nullopt. The exports must be bound and the capabilities
    // must list the block as well; one without the other is not enough.
    const KilnFfiBindings& bindings = instance();
    if (!bindings.exports().hasBundleRuntime())
        return std::nullopt;
    return bindings.bundleRuntimeCapability();
}

// Looks only at whether the block is present. Its contents are not examined, so a block that holds
// false flags still gives true.
bool KilnFfiBindings::coreSupportsBundleRuntime()
{
    return bundleRuntimeCapabilityOfCore().has_value();
}
