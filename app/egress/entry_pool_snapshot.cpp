#include "app/egress/entry_pool_snapshot.h"

#include "app/runtime/json_readers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

namespace {

constexpr qsizetype kPoolLimit = 256;
constexpr qsizetype kHostLimit = 4096;
constexpr qsizetype kLargeLimit = 16384;
constexpr qsizetype kMaxAddressesPerPool = 16;

std::optional<QString> textOf(const Json& value)
{
    const auto text = jsonString(value);
    if (!text)
        return std::nullopt;
    return toQString(*text);
}

std::optional<qint64> truncated(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double whole = std::trunc(value);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0)
        return std::nullopt;
    return static_cast<qint64>(whole);
}

// An integer, a number (truncated) or numeric text.
std::optional<qint64> integerOf(const Json& value)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(number);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float())
        return truncated(value.get<double>());
    if (value.is_string()) {
        const QString text = toQString(value.get_ref<const std::string&>()).trimmed();
        bool ok = false;
        const qint64 whole = text.toLongLong(&ok);
        if (ok)
            return whole;
        const double number = text.toDouble(&ok);
        if (ok)
            return truncated(number);
    }
    return std::nullopt;
}

std::optional<qint64> entryPoolSnapshotIntegerAt(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return integerOf(*it);
}

} // namespace

std::optional<EntryCandidate> EntryCandidate::fromJson(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    EntryCandidate candidate;
    const auto addr = value.find("addr");
    if (addr == value.end() || addr->is_null())
        return std::nullopt;
    candidate.addr = textOf(*addr).value_or(QString()).trimmed();
    if (candidate.addr.isEmpty() || candidate.addr.size() > 64)
        return std::nullopt;
    const auto port = entryPoolSnapshotIntegerAt(value, "port");
    if (!port || *port < 0 || *port > 65535)
        return std::nullopt;
    candidate.port = static_cast<int>(*port);
    const auto priority = entryPoolSnapshotIntegerAt(value, "priority");
    if (!priority)
        return std::nullopt;
    candidate.priority = *priority;
    const auto probeOnly = value.find("probe_only");
    candidate.probeOnly = probeOnly != value.end() && probeOnly->is_boolean() && probeOnly->get<bool>();
    return candidate;
}

QString EntryCandidate::text() const
{
    return QStringLiteral("EntryCandidate(") + addr + QLatin1Char(':') + QString::number(port) + QStringLiteral(",p=")
        + QString::number(priority) + (probeOnly ? QStringLiteral(",canary") : QString()) + QLatin1Char(')');
}

std::optional<EntryFailbackPolicy> EntryFailbackPolicy::fromJson(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto backoff = value.find("backoff_ms");
    if (backoff == value.end() || !backoff->is_array() || backoff->empty() || backoff->size() > 8)
        return std::nullopt;
    EntryFailbackPolicy policy;
    policy.backoffMs.clear();
    for (const Json& step : *backoff) {
        const auto ms = integerOf(step);
        if (!ms || *ms < 1000 || *ms > 3600000)
            return std::nullopt;
        if (!policy.backoffMs.isEmpty() && *ms < policy.backoffMs.last())
            return std::nullopt;
        policy.backoffMs.append(*ms);
    }
    const auto successes = entryPoolSnapshotIntegerAt(value, "failback_successes");
    if (!successes || *successes < 1 || *successes > 20)
        return std::nullopt;
    policy.failbackSuccesses = static_cast<int>(*successes);
    const auto dwell = entryPoolSnapshotIntegerAt(value, "dwell_ms");
    if (!dwell || *dwell < 0 || *dwell > 3600000)
        return std::nullopt;
    policy.dwellMs = *dwell;
    return policy;
}

const QList<EntryCandidate>* EntryPoolSnapshot::pool(const QString& id) const
{
    for (const auto& [poolId, members] : pools) {
        if (poolId == id)
            return &members;
    }
    return nullptr;
}

std::optional<QString> EntryPoolSnapshot::poolOfHost(const QString& host) const
{
    for (const auto& [key, poolId] : hosts) {
        if (key == host)
            return poolId;
    }
    return std::nullopt;
}

std::optional<EntryPoolSnapshot> parseEntryPoolSnapshot(
    const Json& document, qint64 fetchedAtMs, const EntryPoolParseOptions& options, const EntryLaneRecorder& recordLane)
{
    if (!document.is_object())
        return std::nullopt;
    EntryPoolSnapshot snapshot;
    const auto version = document.find("version");
    if (version == document.end())
        return std::nullopt;
    snapshot.version = textOf(*version).value_or(QString()).trimmed();
    if (snapshot.version.isEmpty() || snapshot.version.size() > 128)
        return std::nullopt;

    const auto pools = document.find("pools");
    const auto hosts = document.find("hosts");
    if (pools == document.end() || !pools->is_object() || hosts == document.end() || !hosts->is_object())
        return std::nullopt;
    const Json* ext = jsonMap(jsonEntry(document, "ext"));
    if (ext && ext->contains("truncated") && !ext->at("truncated").is_boolean())
        return std::nullopt;

    const qsizetype poolLimit = options.largeLimits ? kLargeLimit : kPoolLimit;
    const qsizetype hostLimit = options.largeLimits ? kLargeLimit : kHostLimit;
    if (static_cast<qsizetype>(pools->size()) > poolLimit || static_cast<qsizetype>(hosts->size()) > hostLimit)
        return std::nullopt;

    QHash<QString, bool> kept;
    for (auto it = pools->begin(); it != pools->end(); ++it) {
        const QString id = toQString(it.key());
        if (id.isEmpty() || id.size() > 64)
            continue;
        const Json& list = it.value();
        if (!list.is_array() || list.empty() || list.size() > static_cast<size_t>(kMaxAddressesPerPool))
            continue;
        QList<EntryCandidate> members;
        for (const Json& item : list) {
            if (auto candidate = EntryCandidate::fromJson(item))
                members.append(*candidate);
        }
        if (members.isEmpty())
            continue;
        std::stable_sort(
            members.begin(), members.end(), [](const EntryCandidate& a, const EntryCandidate& b) { return a.priority > b.priority; });
        kept.insert(id, true);
        snapshot.pools.emplace_back(id, std::move(members));
    }

    QHash<QString, size_t> hostIndex;
    for (auto it = hosts->begin(); it != hosts->end(); ++it) {
        const QString host = toQString(it.key()).trimmed().toLower();
        if (host.isEmpty() || host.size() > 261 || it.value().is_null())
            continue;
        const QString poolId = textOf(it.value()).value_or(QString());
        if (!kept.contains(poolId))
            continue;
        const auto at = hostIndex.constFind(host);
        if (at != hostIndex.constEnd()) {
            snapshot.hosts[*at].second = poolId;
            continue;
        }
        hostIndex.insert(host, snapshot.hosts.size());
        snapshot.hosts.emplace_back(host, poolId);
    }

    const bool lanesPresent = ext && ext->contains("lanes");
    std::optional<EntryLanesValidation> lanes;
    if (lanesPresent)
        lanes = validateEntryLanes(ext->at("lanes"));
    if (options.recordLaneDiagnostics && recordLane) {
        if (lanes && lanes->code)
            recordLane(*lanes->code, std::nullopt, true);
        else if (!lanesPresent && !options.lanesRejected)
            recordLane(QStringLiteral("lanes_absent"), std::nullopt, false);
        if (lanes && lanes->document) {
            for (const auto& [poolId, members] : lanes->document->members) {
                const QList<EntryCandidate>* addresses = snapshot.pool(poolId);
                if (!addresses) {
                    recordLane(QStringLiteral("lanes_pool_unknown"), poolId, true);
                    continue;
                }
                const auto split = lanes->document->splitPool(poolId, *addresses);
                if (split && split->code)
                    recordLane(*split->code, poolId, true);
            }
        }
    }

    const auto probe = document.find("probe");
    if (probe != document.end()) {
        if (auto policy = EntryFailbackPolicy::fromJson(*probe))
            snapshot.probe = *policy;
    }
    snapshot.fetchedAtMs = fetchedAtMs;
    snapshot.truncated = ext && ext->contains("truncated") && ext->at("truncated").get<bool>();
    if (lanes && lanes->document) {
        snapshot.lanes = std::move(lanes->document);
        snapshot.lanesJson = std::make_shared<const Json>(ext->at("lanes"));
    }
    snapshot.lanesSchemaCurrent = options.lanesSchemaCurrent;
    return snapshot;
}

std::optional<EntryPoolSnapshot> entryPoolSnapshotFromCache(const Json& body, const EntryLaneRecorder& recordLane)
{
    if (!body.is_object())
        return std::nullopt;
    EntryPoolParseOptions options;
    options.largeLimits = true;
    const auto schema = body.find("lanes_schema");
    options.lanesSchemaCurrent = schema != body.end() && schema->is_number_integer() && schema->get<qint64>() == 1;
    qint64 fetchedAt = 0;
    const auto fetched = body.find("fetched_at");
    if (fetched != body.end() && fetched->is_number())
        fetchedAt = integerOf(*fetched).value_or(0);
    return parseEntryPoolSnapshot(body, fetchedAt, options, recordLane);
}

Json EntryPoolSnapshot::toJson() const
{
    // Thousands of small objects: their members are appended in place, without the
    // initializer lists' copies and the ordered objects' key searches.
    const auto member
        = [](Json& object, const char* key, Json value) { object.get_ref<Json::object_t&>().emplace_back(key, std::move(value)); };
    // Pool ids and hosts are unique in a parsed snapshot; a repeated key still replaces the
    // earlier value, as assignment by key would.
    const auto keyed = [](Json& object, std::unordered_map<std::string, size_t>& at, std::string key, Json value) {
        auto& members = object.get_ref<Json::object_t&>();
        const auto [found, added] = at.try_emplace(key, members.size());
        if (added)
            members.emplace_back(std::move(key), std::move(value));
        else
            (members.begin() + std::ptrdiff_t(found->second))->second = std::move(value);
    };
    Json probeJson = Json::object();
    Json backoff = Json::array();
    for (qint64 step : probe.backoffMs)
        backoff.push_back(step);
    member(probeJson, "backoff_ms", std::move(backoff));
    member(probeJson, "failback_successes", probe.failbackSuccesses);
    member(probeJson, "dwell_ms", probe.dwellMs);
    Json poolsJson = Json::object();
    poolsJson.get_ref<Json::object_t&>().reserve(pools.size());
    std::unordered_map<std::string, size_t> poolAt;
    for (const auto& [poolId, candidates] : pools) {
        Json list = Json::array();
        list.get_ref<Json::array_t&>().reserve(size_t(candidates.size()));
        for (const EntryCandidate& c : candidates) {
            Json entry = Json::object();
            entry.get_ref<Json::object_t&>().reserve(4);
            member(entry, "addr", c.addr.toStdString());
            member(entry, "port", c.port);
            member(entry, "priority", c.priority);
            member(entry, "probe_only", c.probeOnly);
            list.get_ref<Json::array_t&>().push_back(std::move(entry));
        }
        keyed(poolsJson, poolAt, poolId.toStdString(), std::move(list));
    }
    Json hostsJson = Json::object();
    hostsJson.get_ref<Json::object_t&>().reserve(hosts.size());
    std::unordered_map<std::string, size_t> hostAt;
    for (const auto& [host, poolId] : hosts)
        keyed(hostsJson, hostAt, host.toStdString(), poolId.toStdString());
    Json ext = Json::object();
    member(ext, "truncated", truncated);
    if (lanes && lanesJson)
        member(ext, "lanes", *lanesJson);
    Json out = Json::object();
    member(out, "version", version.toStdString());
    member(out, "probe", std::move(probeJson));
    member(out, "pools", std::move(poolsJson));
    member(out, "hosts", std::move(hostsJson));
    member(out, "fetched_at", fetchedAtMs);
    member(out, "ext", std::move(ext));
    member(out, "lanes_schema", 1);
    return out;
}
