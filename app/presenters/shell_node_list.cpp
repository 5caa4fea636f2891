/*
 * Loads the shell's nodes through callbacks into other services and keeps the list, the selected
 * node and the load state in step across coroutine waits. A load runs from loadNodes() through
 * loadTask() and loadSteps() to applyList(), and finishLoad() ends it by releasing those who wait
 * on the completer. Tasks note the session generation and tenant before a wait; after it they
 * check that the object still exists and that this scope still holds before they apply a result.
 * Failures are sorted by kindOf(): some are dropped silently, revoked access runs the teardown,
 * and the rest are presented or, in a background refresh, checked for an invalid sign-in.
 */
#include "app/presenters/shell_node_list.h"

#include "app/api/airport_service.h"
#include "app/api/deployment_values.h"
#include "app/auth/auth_gate.h"
#include "app/connection/connection_services.h"
#include "app/connection/tunnel.h"
#include "app/nodes/node_subscription_service.h"
#include "app/nodes/subscription_access_exception.h"
#include "app/nodes/subscription_fetch_superseded.h"
#include "app/presenters/node_equivalence.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/storage/session_cache.h"
#include "app/storage/session_cache_stale.h"
#include "app/storage/settings_service.h"

#include <QPointer>

namespace {

// quiet leaves the error fields alone, accessRevoked leads to the teardown, and other covers every
// remaining exception type.
enum class LoadErrorKind { quiet, accessRevoked, other };

// Rethrows the stored exception so that the catch clauses can sort it by type. The pointer must
// not be null, because rethrowing a null exception_ptr is undefined.
LoadErrorKind kindOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SubscriptionFetchSuperseded&) {
        return LoadErrorKind::quiet;
    } catch (const SessionCacheStale&) {
        return LoadErrorKind::quiet;
    } catch (const SubscriptionAccessException&) {
        return LoadErrorKind::accessRevoked;
    } catch (...) {
        return LoadErrorKind::other;
    }
}

// Bounds the wait for disconnect(), so that a tunnel that does not answer cannot keep the cleanup
// from running.
const Duration kTeardownStepLimit(12000);

// The copy of an error that kindOf() answered accessRevoked for.
SubscriptionAccessException accessErrorOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SubscriptionAccessException& revoked) {
        return revoked;
    }
}

} // namespace

// fetchNodes, clearCache, fastLoad, sessionGeneration, tenantId, disconnect and isConnected are
// called without a check, so they must be set before use. The other callbacks may stay empty.
ShellNodeList::ShellNodeList(ShellTexts texts, Neighbours neighbours, QObject* parent)
    : QObject(parent)
    , m_texts(std::move(texts))
    , m_n(std::move(neighbours))
{
    if (!m_n.clock)
        m_n.clock = &Clock::instance();
}

ShellNodeList::~ShellNodeList() = default;

ConnectionLifecycle& ShellNodeList::lifecycle() const
{
    return m_n.lifecycle ? *m_n.lifecycle : ConnectionLifecycle::instance();
}

// While hidden, state still changes but nothing is emitted, and setShown(true) does not make up
// for it.
void ShellNodeList::rebuild()
{
    if (m_shown)
        emit changed();
}

void ShellNodeList::setCurrentNode(const std::optional<ServerNode>& node)
{
    m_currentNode = node;
    rebuild();
}

void ShellNodeList::setNodes(const QList<ServerNode>& nodes)
{
    m_nodes = nodes;
    rebuild();
}

void ShellNodeList::setLoading(bool loading)
{
    m_nodesLoading = loading;
    rebuild();
}

// Both parts must match: a load begun in generation 4 is dropped in generation 5 even for the same
// tenant, and also when the tenant alone has changed.
bool ShellNodeList::scopeUnchanged(qint64 generation, const QString& tenant) const
{
    return m_n.sessionGeneration() == generation && m_n.tenantId() == tenant;
}

// Keeps an existing completer, since replacing it would strand those already waiting on its
// future.
void ShellNodeList::beginChainedLoad()
{
    if (!m_nodeLoadDone)
        m_nodeLoadDone.emplace();
    setLoading(true);
}

std::optional<Future<void>> ShellNodeList::nodeLoadDone() const
{
    if (!m_nodeLoadDone)
        return std::nullopt;
    return m_nodeLoadDone->future();
}

Future<NodeLoadResult> ShellNodeList::loadNodes(bool force, std::optional<QString> tenantId, bool chained)
{
    // Each call takes a number, including one that returns without loading.
    const int sequence = ++m_nodeLoadSequence;
    const qint64 generation = m_n.sessionGeneration();
    const QString tenant = tenantId.value_or(m_n.tenantId());
    if (!chained) {
        if (m_nodesLoading) {
            if (!force)
                return Future<NodeLoadResult>::ready(NodeLoadResult { sequence, false, false });
            // The account refresh is requested at once, while the node load itself waits for the
            // running one.
            if (m_n.requestCoalescedRefresh)
                m_n.requestCoalescedRefresh();
            return toFuture(afterRunningLoad(tenant, sequence, generation));
        }
        // The completer exists before setLoading() emits changed(), so a slot that asks for
        // nodeLoadDone() already gets a future.
        m_nodeLoadDone.emplace();
        setLoading(true);
    } else if (!m_nodeLoadDone) {
        // A chained call without beginChainedLoad() still gets a completer to wait on, but the
        // loading flag is not set here.
        m_nodeLoadDone.emplace();
    }
    return toFuture(loadTask(force, tenant, chained, sequence, generation));
}

// Waits for the running load and then starts over through loadNodes(), so the answer carries a
// newer sequence. With load 1 running, a forced call takes 2, its repeat takes 3, and the caller
// receives 3.
QCoro::Task<NodeLoadResult> ShellNodeList::afterRunningLoad(QString tenant, int sequence, qint64 generation)
{
    // The shell may be gone when a wait ends (a load answered after logout).
    const QPointer<ShellNodeList> self(this);
    if (m_nodeLoadDone) {
        const Future<void> running = m_nodeLoadDone->future();
        co_await running;
    }
    if (!self || !m_shown || m_n.sessionGeneration() != generation)
        co_return NodeLoadResult { sequence, false, true };
    // If another waiter has already started a load, this call finds the loading flag set and waits
    // once more.
    Future<NodeLoadResult> again = loadNodes(true, tenant);
    co_return co_await again;
}

// Wraps loadSteps() so that its failures become a NodeLoadResult and finishLoad() runs on the
// normal path. The arguments are taken by value because they must outlive the caller's statement.
QCoro::Task<NodeLoadResult> ShellNodeList::loadTask(bool force, QString tenant, bool chained, int sequence, qint64 generation)
{
    Q_UNUSED(chained);
    const QPointer<ShellNodeList> self(this);
    std::exception_ptr failure;
    NodeLoadResult result { sequence, false, true };
    try {
        result = co_await loadSteps(force, tenant, sequence, generation);
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch handler, and the revoked
        // case has to wait for the teardown.
        failure = std::current_exception();
    }
    // Members may not be touched from here on when the list is gone; the result is built from the
    // local sequence.
    if (!self)
        co_return NodeLoadResult { sequence, false, false };
    if (failure) {
        try {
            switch (kindOf(failure)) {
            case LoadErrorKind::quiet:
                result = NodeLoadResult { sequence, false, false };
                break;
            case LoadErrorKind::accessRevoked:
                result = NodeLoadResult { sequence, false, true };
                // A revoked subscription of a former tenant or session must not disconnect the
                // current one, so the teardown is skipped then, though the result still says
                // failed.
                if (scopeUnchanged(generation, tenant)) {
                    m_nodeLoadFailed = true;
                    const Future<void> teardown = revokedAccessTeardown(accessErrorOf(failure));
                    co_await teardown;
                    if (!self)
                        co_return NodeLoadResult(result);
                }
                break;
            case LoadErrorKind::other:
                result = NodeLoadResult { sequence, false, true };
                if (scopeUnchanged(generation, tenant))
                    handleNodeLoadError(failure, QStringLiteral("node-refresh"));
                break;
            }
        } catch (...) {
            finishLoad();
            throw;
        }
    }
    finishLoad();
    co_return NodeLoadResult(result);
}

// Clears the last error, gets the nodes by the forced or the fast path, and applies them if the
// scope still holds. Exceptions pass to loadTask().
QCoro::Task<NodeLoadResult> ShellNodeList::loadSteps(bool force, QString tenant, int sequence, qint64 generation)
{
    m_nodeLoadFailed = false;
    m_nodeLoadTraceId.reset();
    m_nodeLoadError.reset();
    const QPointer<ShellNodeList> self(this);
    const NodeLoadResult gone { sequence, false, false };
    std::optional<QList<ServerNode>> fresh;
    if (force) {
        // Background refreshes compare this pointer, not the number in it. Replacing it before the
        // first wait makes a refresh already under way drop its older list; the copy held there
        // keeps the old address from being reused.
        m_forcedRefreshToken = std::make_shared<int>(*m_forcedRefreshToken + 1);
        const Future<void> clearing = m_n.clearCache();
        co_await clearing;
        if (!self)
            co_return gone;
        const Future<QList<ServerNode>> fetching = m_n.fetchNodes(true);
        fresh = co_await fetching;
    } else {
        const Future<FastLoadResult> loading = m_n.fastLoad();
        const FastLoadResult loaded = co_await loading;
        if (!self)
            co_return gone;
        fresh = loaded.nodes;
        // The refresh waits until this load has finished: it stands back while one runs.
        if (loaded.expired && !m_backgroundRefreshRunning) {
            const std::optional<Future<void>> done = nodeLoadDone();
            if (done) {
                QPointer<ShellNodeList> self(this);
                // finishLoad() clears the loading flag before it completes this future, so
                // backgroundNodeRefresh() does not turn back. The guarded pointer covers a list
                // destroyed before the callback runs.
                done->onReady([self] {
                    if (self)
                        spawn(self->backgroundNodeRefresh(), QStringLiteral("background node refresh"));
                });
            }
        }
    }
    if (!self)
        co_return gone;
    if (!scopeUnchanged(generation, tenant))
        co_return NodeLoadResult { sequence, false, true };
    applyList(*fresh);
    // An empty list is no failure: hasNodes and failed are both false.
    co_return NodeLoadResult { sequence, !fresh->isEmpty(), false };
}

// Stores the list and settles the selection, but emits only on a real difference. The first list
// counts as a change even when empty, while an empty list after an empty one does not. An empty
// list leaves the selected node as it was.
void ShellNodeList::applyList(const QList<ServerNode>& fresh)
{
    bool changedList = false;
    if (!m_nodes || m_nodes->size() != fresh.size())
        changedList = true;
    else if (!fresh.isEmpty() && !m_nodes->isEmpty())
        changedList = nodeListChanged(fresh, *m_nodes);
    m_nodes = fresh;
    if (!fresh.isEmpty()) {
        if (!m_currentNode) {
            const QString lastUsed = m_n.lastUsedNodeName ? m_n.lastUsedNodeName().value_or(QString()) : QString();
            std::optional<ServerNode> chosen;
            if (!lastUsed.isEmpty()) {
                for (const ServerNode& node : fresh) {
                    if (node.name() == lastUsed) {
                        chosen = node;
                        break;
                    }
                }
            }
            // With nodes A, B and C, a last used name of B selects B, while an unknown or missing
            // name selects A.
            m_currentNode = chosen ? *chosen : fresh.first();
        } else if (const std::optional<ServerNode> equivalent = findEquivalentNode(fresh, *m_currentNode)) {
            // Takes the newer list's copy of the selected node; without an equivalent the old
            // selection stays.
            m_currentNode = equivalent;
        }
    }
    if (changedList)
        rebuild();
}

void ShellNodeList::finishLoad()
{
    setLoading(false);
    // The completer is moved out and the member reset before completing, so a continuation that
    // starts a new load at once can set up its own.
    std::optional<Completer<void>> done = std::move(m_nodeLoadDone);
    m_nodeLoadDone.reset();
    if (done)
        done->complete();
}

// Returns false, with no state changed, for quiet errors, and true once the error is stored for
// display. An invalid sign-in also advances the lifecycle and then logs out, but only while the
// shell is shown.
bool ShellNodeList::handleNodeLoadError(const std::exception_ptr& error, const QString& scenario)
{
    if (kindOf(error) == LoadErrorKind::quiet)
        return false;
    const ShellPresentedError presented = m_texts.presentError(error, scenario);
    m_nodeLoadFailed = true;
    m_nodeLoadTraceId = presented.traceId;
    m_nodeLoadError = presented.message;
    if (m_n.isAuthInvalid && m_n.isAuthInvalid(error) && m_shown) {
        lifecycle().advance();
        if (m_n.onLogout)
            m_n.onLogout();
    }
    return true;
}

Future<void> ShellNodeList::backgroundNodeRefresh()
{
    if (m_backgroundRefreshRunning || m_nodesLoading)
        return Future<void>::ready();
    return toFuture(backgroundTask());
}

// Fetches without setting the loading flag or a completer, so the screen keeps its present list
// meanwhile.
QCoro::Task<void> ShellNodeList::backgroundTask()
{
    m_backgroundRefreshRunning = true;
    const QPointer<ShellNodeList> self(this);
    const std::shared_ptr<int> token = m_forcedRefreshToken;
    const qint64 generation = m_n.sessionGeneration();
    const QString tenant = m_n.tenantId();
    std::exception_ptr failure;
    try {
        const Future<QList<ServerNode>> fetching = m_n.fetchNodes(true);
        const QList<ServerNode> fresh = co_await fetching;
        if (!self)
            co_return;
        // Unlike a normal load, an empty answer is ignored here, so a refresh cannot blank a
        // filled list.
        if (m_forcedRefreshToken == token && scopeUnchanged(generation, tenant) && m_shown && !fresh.isEmpty()) {
            m_nodes = fresh;
            if (m_currentNode) {
                if (const std::optional<ServerNode> equivalent = findEquivalentNode(fresh, *m_currentNode))
                    m_currentNode = equivalent;
            }
            rebuild();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        const LoadErrorKind kind = kindOf(failure);
        if (kind == LoadErrorKind::accessRevoked) {
            m_nodeLoadFailed = true;
            if (scopeUnchanged(generation, tenant)) {
                const Future<void> teardown = revokedAccessTeardown(accessErrorOf(failure));
                try {
                    co_await teardown;
                } catch (...) {
                    // Without this reset, later calls to backgroundNodeRefresh() would return at
                    // once.
                    if (self)
                        m_backgroundRefreshRunning = false;
                    throw;
                }
                if (!self)
                    co_return;
            }
        } else if (kind == LoadErrorKind::other && m_n.isAuthInvalid && m_n.isAuthInvalid(failure) && m_shown) {
            // Other failures of a background refresh store no error text and leave the list in
            // place.
            lifecycle().advance();
            if (m_n.onLogout)
                m_n.onLogout();
        }
    }
    m_backgroundRefreshRunning = false;
}

Future<void> ShellNodeList::revokedAccessTeardown(const SubscriptionAccessException& error)
{
    return toFuture(revokedTask(error));
}

// Takes the error by value, since the caller's reference may end before the task does. The text is
// chosen before the teardown and shared by the status and the toast.
QCoro::Task<void> ShellNodeList::revokedTask(SubscriptionAccessException error)
{
    const bool expired = error.reason() == SubscriptionAccessReason::expired;
    QString text;
    if (expired)
        text = m_shown ? m_texts.text(ShellText::failSubscriptionExpired) : QStringLiteral("Subscription expired");
    else
        text = m_shown ? m_texts.text(ShellText::failTrafficExhausted) : QStringLiteral("Traffic allowance exhausted");
    QPointer<ShellNodeList> self(this);
    auto cleanup = [self, text]() -> Future<void> {
        if (!self)
            return Future<void>::ready();
        // An empty list, not none, marks the nodes as loaded but absent. The members are set
        // directly so that a single changed() follows, after the status text is in place.
        self->m_nodes = QList<ServerNode>();
        self->m_currentNode.reset();
        if (self->m_shown) {
            if (self->m_n.presentRevoked)
                self->m_n.presentRevoked(text);
            self->rebuild();
            if (self->m_texts.showToast)
                self->m_texts.showToast(ShellToastKind::warning, text);
        }
        return Future<void>::ready();
    };
    const Future<SessionTeardownResult> running = runRevokedAccessTeardown(cleanup, m_n.disconnect, m_n.isConnected);
    const SessionTeardownResult result = co_await running;
    if (!self)
        co_return;
    // This second toast adds to the plan text when the tunnel could not be confirmed as down.
    if ((result.error || result.stillConnected) && m_shown && m_texts.showToast)
        m_texts.showToast(ShellToastKind::error, m_texts.text(ShellText::genericFailure));
}

Future<SessionTeardownResult> ShellNodeList::runRevokedAccessTeardown(
    std::function<Future<void>()> cleanup, std::function<Future<bool>()> disconnect, std::function<bool()> isConnected)
{
    return toFuture(teardownTask(std::move(cleanup), std::move(disconnect), std::move(isConnected)));
}

// A failed disconnect is reported in the result and does not stop the cleanup; a failed cleanup is
// thrown, but only after the teardown has ended.
QCoro::Task<SessionTeardownResult> ShellNodeList::teardownTask(
    std::function<Future<void>()> cleanup, std::function<Future<bool>()> disconnect, std::function<bool()> isConnected)
{
    // Held as a local so that beginTeardown() and endTeardown() reach the same object. After the
    // first wait this task uses only locals and arguments, so it can finish even if the list is
    // destroyed.
    ConnectionLifecycle& scope = lifecycle();
    scope.beginTeardown();
    SessionTeardownResult result;
    try {
        const Future<bool> down = withTimeout(disconnect(), kTeardownStepLimit, clock());
        co_await down;
        // The tunnel's own state decides; the bool that disconnect() yields is not used.
        result.stillConnected = isConnected();
    } catch (...) {
        result.error = std::current_exception();
        // Assumes the worst, as nothing has confirmed that the tunnel is down.
        result.stillConnected = true;
    }
    std::exception_ptr cleanupFailure;
    try {
        const Future<void> cleaning = cleanup();
        co_await cleaning;
    } catch (...) {
        cleanupFailure = std::current_exception();
    }
    scope.endTeardown();
    if (cleanupFailure)
        std::rethrow_exception(cleanupFailure);
    co_return SessionTeardownResult(result);
}

// Leaves clock and lifecycle null, which the constructor and lifecycle() replace with the
// process's own.
ShellNodeList::Neighbours ShellNodeList::Neighbours::forProcess()
{
    Neighbours n;
    n.fetchNodes = [](bool force) { return NodeSubscriptionService::instance().fetchNodes(force); };
    n.clearCache = [] { return toFuture(NodeSubscriptionService::instance().clearCache(true)); };
    n.fastLoad = [] { return NodeSubscriptionService::instance().fastLoad(); };
    n.sessionGeneration = [] { return qint64(SessionCache::instance().generation()); };
    n.tenantId = [] {
        const QString id = AirportService::instance().airportId().trimmed();
        // An identifier that is empty or only blanks falls back to the deployment's default.
        return id.isEmpty() ? DeploymentValues::defaultAirportId() : id;
    };
    n.lastUsedNodeName = [] { return SettingsService::instance().lastUsedNode(); };
    n.isAuthInvalid = [](const std::exception_ptr& error) { return AuthGate::isAuthInvalidError(error); };
    n.disconnect = [] { return ConnectionServices::tunnel().disconnect(); };
    n.isConnected = [] { return ConnectionServices::tunnel().isConnected(); };
    return n;
}
