// When the entry pool fetches again (resume, the 600 s timer, network changes), the network
// hint with its dismissals, and the clearing at logout.

#include "app/egress/entry_pool.h"
#include "app/log/log_redaction.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"

namespace {

constexpr Duration kPeriodicRecheck { 600000 };
constexpr Duration kNetworkChangeDebounce { 500 };
const QString kDismissalRecord = QStringLiteral("entry_pool_network_hint_dismissals");
const QString kEntryPoolTriggersSnapshotRecord = QStringLiteral("entry_pool_snapshot");

} // namespace

void EntryPool::onAppResumed()
{
    m_state.resetAll(nowMs());
    if (!m_periodicArmed) {
        m_periodicArmed = true;
        m_periodicTimer = clock().periodic(kPeriodicRecheck, m_context.get(),
            [this] { spawn(recheck(QStringLiteral("timer")), QStringLiteral("entry pool timer recheck")); });
    }
    spawn(recheck(QStringLiteral("foreground")), QStringLiteral("entry pool foreground recheck"));
}

void EntryPool::onAppPaused()
{
    m_networkChangeTimer.cancel();
    m_periodicTimer.cancel();
    m_periodicArmed = false;
}

void EntryPool::onNetworkChanged()
{
    m_state.resetAll(nowMs());
    ++m_networkGeneration;
    ++m_recheckSequence;
    if (m_inFlightRefresh)
        m_inFlightRefresh->networkGeneration.reset();
    m_inFlightRecheck.reset();
    setBusy(false);
    setHint(std::nullopt);
    setOutcome(std::nullopt);
    m_networkChangeTimer.cancel();
    if (!m_periodicArmed)
        return; // in the background: the next resume refreshes
    m_networkChangeTimer = clock().singleShot(kNetworkChangeDebounce, m_context.get(),
        [this] { spawn(recheck(QStringLiteral("network-change")), QStringLiteral("entry pool network recheck")); });
}

QString EntryPool::scopedKey(const QString& hintKey) const
{
    const QString airport = m_deps.airportId ? m_deps.airportId().trimmed() : QString();
    Json key = Json::array({ ::toJson(airport.isEmpty() ? QStringLiteral("AIRPORT_3B71E9D04A62") : airport),
        ::toJson(m_scope.value_or(QString())), ::toJson(hintKey) });
    return compactJsonText(key);
}

QString EntryPool::shownKey(const QString& hintKey) const
{
    return QString::number(m_networkGeneration) + QLatin1Char('|') + hintKey;
}

void EntryPool::updateNetworkHint(const std::optional<EntryNetworkReply>& network, const EntryNetworkRequest& request)
{
    if (network && network->matchesRequest(request) && network->isUsableFor(request) && network->hasShowableHint()) {
        const QString key = *network->hintKey;
        if (m_dismissedHints.contains(scopedKey(key)) || m_shownHints.contains(shownKey(key)))
            return;
        m_shownHints.insert(shownKey(key));
        setHint(EntryNetworkHint { key });
        return;
    }
    setHint(std::nullopt);
}

QCoro::Task<void> EntryPool::restoreHintDismissals(int scopeGeneration, std::optional<QString> scope)
{
    if (m_dismissalsRestored)
        co_return;
    const int epoch = m_scopeGeneration;
    const std::optional<QString> ownScope = m_scope;
    try {
        const Future<std::optional<QString>> reading = m_deps.read(kDismissalRecord);
        const std::optional<QString> raw = co_await reading;
        if (m_scopeGeneration != scopeGeneration || m_scope != scope || epoch != scopeGeneration || ownScope != scope)
            co_return;
        m_dismissalsRestored = true;
        if (!raw || raw->isEmpty())
            co_return;
        const std::optional<Json> list = parseJson(raw->toUtf8());
        if (!list || !list->is_array())
            co_return;
        for (const Json& item : *list)
            if (item.is_string()) {
                const QString text = toQString(item.get_ref<const std::string&>());
                if (text.size() <= 512)
                    m_dismissedHints.insert(text);
            }
    } catch (...) {
        log(QStringLiteral("network hint dismissal restore failed: ") + redactedErrorText(std::current_exception()));
    }
}

Future<void> EntryPool::dismissNetworkHint()
{
    if (!m_hint) {
        setOutcome(std::nullopt);
        return Future<void>::ready();
    }
    const QString key = m_hint->hintKey;
    setHint(std::nullopt);
    setOutcome(std::nullopt);
    m_shownHints.insert(shownKey(key));
    m_dismissedHints.insert(scopedKey(key));
    const int epoch = m_scopeGeneration;
    const std::optional<QString> scope = m_scope;
    Json list = Json::array();
    for (const QString& item : m_dismissedHints)
        list.push_back(::toJson(item));
    const QString encoded = compactJsonText(list);
    return enqueueCacheOp([this, epoch, scope, encoded]() -> QCoro::Task<void> {
        if (m_scopeGeneration != epoch || m_scope != scope)
            co_return;
        try {
            const Future<void> written = m_deps.write(kDismissalRecord, encoded);
            co_await written;
        } catch (...) {
            log(QStringLiteral("network hint dismissal persist failed: ") + redactedErrorText(std::current_exception()));
        }
    });
}

Future<void> EntryPool::clearOnLogout()
{
    forgetAllLanes();
    if (m_deps.clearLanes)
        m_deps.clearLanes();
    resetState();
    m_snapshot.reset();
    m_probeReports.clear();
    m_engagements.clear();
    m_dismissalsRestored = false;
    m_dismissedHints.clear();
    m_shownHints.clear();
    setHint(std::nullopt);
    setOutcome(std::nullopt);
    setBusy(false);
    m_state.clear();
    onAppPaused();
    return enqueueCacheOp([this]() -> QCoro::Task<void> {
        try {
            const Future<void> removed = m_deps.remove(kEntryPoolTriggersSnapshotRecord);
            co_await removed;
        } catch (...) {
            log(QStringLiteral("cache clear failed: ") + redactedErrorText(std::current_exception()));
        }
    });
}
