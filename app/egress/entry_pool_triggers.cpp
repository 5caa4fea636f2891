#include "app/egress/entry_pool_triggers.h"

#include "app/egress/entry_pool.h"
#include "app/log/log_redaction.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"

namespace {

constexpr Duration kPeriodicRecheck { 600000 };
constexpr Duration kNetworkChangeDebounce { 500 };
const QString kDismissalRecord = QStringLiteral("entry_pool_network_hint_dismissals");

} // namespace

EntryPoolTriggers::EntryPoolTriggers(EntryPool& pool)
    : m_pool(pool)
{
}

void EntryPoolTriggers::onAppResumed()
{
    m_pool.mutableState().resetAll(m_pool.nowMs());
    if (!m_periodicArmed) {
        m_periodicArmed = true;
        m_periodicTimer = m_pool.clock().periodic(kPeriodicRecheck, m_pool.context(),
            [this] { spawn(m_pool.refresher().recheck(QStringLiteral("timer")), QStringLiteral("entry pool timer recheck")); });
    }
    spawn(m_pool.refresher().recheck(QStringLiteral("foreground")), QStringLiteral("entry pool foreground recheck"));
}

void EntryPoolTriggers::onAppPaused()
{
    m_networkChangeTimer.cancel();
    m_periodicTimer.cancel();
    m_periodicArmed = false;
}

void EntryPoolTriggers::onNetworkChanged()
{
    m_pool.mutableState().resetAll(m_pool.nowMs());
    m_pool.refresher().networkChanged();
    setHint(std::nullopt);
    m_pool.refresher().clearOutcome();
    m_networkChangeTimer.cancel();
    if (!m_periodicArmed)
        return; // in the background: the next resume refreshes
    m_networkChangeTimer = m_pool.clock().singleShot(kNetworkChangeDebounce, m_pool.context(),
        [this] { spawn(m_pool.refresher().recheck(QStringLiteral("network-change")), QStringLiteral("entry pool network recheck")); });
}

QString EntryPoolTriggers::scopedKey(const QString& hintKey) const
{
    const QString airport = m_pool.dependencies().airportId ? m_pool.dependencies().airportId().trimmed() : QString();
    Json key = Json::array({ ::toJson(airport.isEmpty() ? QStringLiteral("AIRPORT_3B71E9D04A62") : airport),
        ::toJson(m_pool.scope().value_or(QString())), ::toJson(hintKey) });
    return compactJsonText(key);
}

QString EntryPoolTriggers::shownKey(const QString& hintKey) const
{
    return QString::number(m_pool.refresher().networkGeneration()) + QLatin1Char('|') + hintKey;
}

void EntryPoolTriggers::updateNetworkHint(const std::optional<EntryNetworkReply>& network, const EntryNetworkRequest& request)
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

QCoro::Task<void> EntryPoolTriggers::restoreHintDismissals(int scopeGeneration, std::optional<QString> scope)
{
    if (m_dismissalsRestored)
        co_return;
    const int epoch = m_pool.scopeGeneration();
    const std::optional<QString> ownScope = m_pool.scope();
    try {
        const Future<std::optional<QString>> reading = m_pool.dependencies().read(kDismissalRecord);
        const std::optional<QString> raw = co_await reading;
        if (m_pool.scopeGeneration() != scopeGeneration || m_pool.scope() != scope || epoch != scopeGeneration || ownScope != scope)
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
        m_pool.log(QStringLiteral("network hint dismissal restore failed: ") + redactedErrorText(std::current_exception()));
    }
}

Future<void> EntryPoolTriggers::dismissNetworkHint()
{
    if (!m_hint) {
        m_pool.refresher().clearOutcome();
        return Future<void>::ready();
    }
    const QString key = m_hint->hintKey;
    setHint(std::nullopt);
    m_pool.refresher().clearOutcome();
    m_shownHints.insert(shownKey(key));
    m_dismissedHints.insert(scopedKey(key));
    const int epoch = m_pool.scopeGeneration();
    const std::optional<QString> scope = m_pool.scope();
    Json list = Json::array();
    for (const QString& item : m_dismissedHints)
        list.push_back(::toJson(item));
    const QString encoded = compactJsonText(list);
    return m_pool.enqueueCacheOp([this, epoch, scope, encoded]() -> QCoro::Task<void> {
        if (m_pool.scopeGeneration() != epoch || m_pool.scope() != scope)
            co_return;
        try {
            const Future<void> written = m_pool.dependencies().write(kDismissalRecord, encoded);
            co_await written;
        } catch (...) {
            m_pool.log(QStringLiteral("network hint dismissal persist failed: ") + redactedErrorText(std::current_exception()));
        }
    });
}

void EntryPoolTriggers::forgetHints()
{
    m_dismissalsRestored = false;
    m_dismissedHints.clear();
    m_shownHints.clear();
    setHint(std::nullopt);
}

void EntryPoolTriggers::setHint(std::optional<EntryNetworkHint> hint)
{
    if (m_hint == hint)
        return;
    m_hint = std::move(hint);
    m_pool.notify();
}
