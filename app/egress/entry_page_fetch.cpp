#include "app/egress/entry_page_fetch.h"

#include "app/egress/entry_pool_lanes.h"
#include "app/egress/entry_pool_snapshot.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/json_size.h"
#include "app/runtime/settled.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr int kMaxPages = 64;
constexpr qint64 kMaxPageBytes = 262144;
constexpr qint64 kMaxAggregateBytes = 16777216;
constexpr qint64 kMaxCursor = 16383;
constexpr size_t kMaxMerged = 16384;

[[noreturn]] void fail(const char* message)
{
    throw EntryPageError(QString::fromLatin1(message));
}

const Json* member(const Json& object, const char* key)
{
    return object.is_object() ? jsonEntry(object, key) : nullptr;
}

bool isInteger(const Json* value)
{
    return value && (value->is_number_integer() || value->is_number_unsigned());
}

Json reducedArray(const Json& array, std::initializer_list<const char*> keys, bool trimA)
{
    Json out = Json::array();
    if (!array.is_array())
        return out;
    for (const Json& element : array) {
        Json reduced = Json::object();
        for (const char* key : keys) {
            const Json* value = member(element, key);
            if (!value)
                continue;
            if (trimA && std::string_view(key) == "a" && value->is_string())
                reduced[key] = toJson(toQString(value->get_ref<const std::string&>()).trimmed());
            else
                reduced[key] = *value;
        }
        out.push_back(std::move(reduced));
    }
    return out;
}

} // namespace

EntryLanesPageMerge::EntryLanesPageMerge(std::function<void(const QString&, const std::optional<QString>&)> recordLane)
    : m_record(std::move(recordLane))
{
}

void EntryLanesPageMerge::add(const Json& ext)
{
    if (!ext.is_object() || !ext.contains("lanes") || m_failed)
        return;
    const Json& lanes = ext.at("lanes");
    const EntryLanesValidation validation = validateEntryLanes(lanes);
    if (!validation.document) {
        m_failed = true;
        if (m_record && validation.code)
            m_record(*validation.code, std::nullopt);
        return;
    }
    Json header = Json::object();
    header["v"] = lanes.at("v");
    header["types"] = reducedArray(lanes.at("types"), { "id", "kind", "fallback" }, false);
    header["unlabelled"] = lanes.at("unlabelled");
    header["download_rules"] = reducedArray(lanes.value("download_rules", Json::array()), { "domain", "match_kind", "ports" }, false);
    if (m_header && !jsonDeepEquals(*m_header, header)) {
        m_failed = true;
        if (m_record)
            m_record(QStringLiteral("lanes_pages_inconsistent"), std::nullopt);
        return;
    }
    if (!m_header)
        m_header = header;
    const Json* members = member(lanes, "members");
    if (!members || !members->is_object())
        return;
    for (const auto& [poolId, array] : members->items()) {
        const QString pool = toQString(poolId);
        if (m_rejectedPools.contains(pool))
            continue;
        auto merged = std::find_if(m_members.begin(), m_members.end(), [&](const auto& entry) { return entry.first == poolId; });
        if (merged != m_members.end()) {
            if (reducedArray(merged->second, { "a", "p", "l" }, true) != reducedArray(array, { "a", "p", "l" }, true)) {
                m_members.erase(merged);
                m_rejectedPools.insert(pool);
                if (m_record)
                    m_record(QStringLiteral("lanes_members_mismatch"), pool);
            }
            continue;
        }
        m_members.emplace_back(poolId, array);
    }
}

std::optional<Json> EntryLanesPageMerge::result() const
{
    if (m_failed || !m_header)
        return std::nullopt;
    Json document = *m_header;
    Json members = Json::object();
    for (const auto& [poolId, array] : m_members)
        members[poolId] = array;
    document["members"] = std::move(members);
    return document;
}

QCoro::Task<EntryPagedFetch> fetchPages(EntryPageFetchInputs in)
{
    qint64 cursor = 0;
    int pageIndex = 0;
    std::optional<std::string> snapshotVersion;
    std::optional<Json> policyRaw;
    std::optional<EntryFailbackPolicy> policy;
    std::optional<EntryNetworkReply> network;
    bool someSection = false;
    bool someWithout = false;
    bool someIncomplete = false;
    bool deltaUsed = false;
    bool reprobe = false;
    bool lastTruncated = false;
    qint64 aggregate = 0;
    // The merged members are collected in movable lists and become the document's objects at
    // the end; the maps find a key's place without the linear search of an ordered object.
    std::vector<std::pair<std::string, Json>> pools;
    std::unordered_map<std::string, size_t> poolAt;
    std::map<std::string, QList<EntryCandidate>> poolAddresses;
    std::vector<std::pair<std::string, Json>> hosts;
    std::unordered_set<std::string> hostSeen;
    Json extensions = Json::object();
    EntryPageCache newCache;
    EntryLanesPageMerge lanes(in.recordLane);
    const bool recheck = in.request.recheck;

    while (true) {
        if (pageIndex >= kMaxPages)
            fail("entry page limit exceeded");
        if (!in.stillCurrent())
            fail("entry scope changed");
        const Json* base = nullptr;
        if (!in.forceFull && in.pageCache) {
            const auto found = in.pageCache->find(cursor);
            if (found != in.pageCache->end())
                base = &found->second;
        }
        Json params = Json::object();
        params["cursor"] = cursor;
        params["page_index"] = pageIndex;
        params["snapshot_version"] = snapshotVersion.value_or(std::string());
        params["known_version"] = base ? jsonTextForm(base->value("version", Json(""))) : std::string();
        params["network_context"] = in.request.toJson();
        Future<Json> replied = in.queryPage(params);
        co_await settled(replied);
        // The reply's future is this loop's alone: its page is taken over, not copied.
        Json page = std::move(const_cast<Json&>(replied.result()));
        if (!in.stillCurrent())
            fail("entry scope changed");

        qint64 pageBytes = compactJsonSize(page);
        if (pageBytes > kMaxPageBytes)
            fail("entry page too large");
        const Json* ext = member(page, "ext");
        const Json* header = ext ? member(*ext, "page") : nullptr;
        if (!header || !header->is_object() || member(*header, "protocol") == nullptr
            || *member(*header, "protocol") != Json("entry-pool-pages@1"))
            fail("invalid entry page");
        const Json* headerCursor = member(*header, "cursor");
        if (!isInteger(headerCursor) || headerCursor->get<qint64>() != cursor)
            fail("invalid entry page");
        const Json* version = member(*header, "snapshot_version");
        if (!version || !version->is_string() || version->get_ref<const std::string&>().empty())
            fail("invalid entry page");
        const Json* truncated = member(*header, "truncated");
        if (!truncated || !truncated->is_boolean() || !header->contains("next_cursor"))
            fail("invalid entry page");
        const bool pageTruncated = truncated->get<bool>();
        const Json nextCursor = header->at("next_cursor");

        const bool section = hasEntryNetworkSection(page);
        const std::optional<EntryNetworkReply> reply = parseEntryNetworkReply(page);
        someSection = someSection || section;
        someWithout = someWithout || !section;
        if (section && !(reply && reply->isComplete()))
            someIncomplete = true;
        if (reply) {
            if (recheck && !reply->isComplete())
                fail("invalid entry network fields");
            if (network && !(*network == *reply))
                fail("entry network metadata changed");
            if (!reply->requestId || *reply->requestId != in.request.requestId)
                fail("entry network request mismatch");
            network = reply;
        }
        for (const auto& [key, value] : ext->items())
            if (key != "page" && key != "network" && key != "lanes" && !extensions.contains(key))
                extensions[key] = value;
        if (reply && reply->isComplete())
            extensions["network"] = reply->toJson();

        if (!snapshotVersion)
            snapshotVersion = version->get<std::string>();
        else if (*snapshotVersion != version->get_ref<const std::string&>())
            fail("entry snapshot changed");

        const Json& next = nextCursor;
        if (!next.is_null()) {
            if (!isInteger(&next) || next.get<qint64>() <= cursor || next.get<qint64>() > kMaxCursor)
                fail("invalid entry cursor");
            if (pageTruncated)
                fail("invalid entry cursor");
        }

        const Json* unchanged = member(page, "unchanged");
        if (unchanged && unchanged->is_boolean() && unchanged->get<bool>()) {
            const Json* pagePools = member(page, "pools");
            const Json* pageHosts = member(page, "hosts");
            const Json* baseExt = base ? member(*base, "ext") : nullptr;
            const Json* baseHeader = baseExt ? member(*baseExt, "page") : nullptr;
            const bool usable = base && member(*base, "version") && member(page, "version")
                && jsonDeepEquals(*member(*base, "version"), *member(page, "version")) && pagePools && pagePools->is_object()
                && pagePools->empty() && pageHosts && pageHosts->is_object() && pageHosts->empty() && baseHeader
                && baseHeader->contains("next_cursor") && jsonDeepEquals(baseHeader->at("next_cursor"), next)
                && member(*baseHeader, "truncated") && jsonDeepEquals(*member(*baseHeader, "truncated"), Json(pageTruncated));
            if (!usable)
                fail("missing entry delta base");
            Json rebuilt = page;
            rebuilt["unchanged"] = false;
            rebuilt["pools"] = base->at("pools");
            rebuilt["hosts"] = base->at("hosts");
            Json rebuiltExt = *ext;
            if (!rebuiltExt.contains("lanes") && baseExt->contains("lanes"))
                rebuiltExt["lanes"] = baseExt->at("lanes");
            rebuilt["ext"] = std::move(rebuiltExt);
            page = std::move(rebuilt);
            ext = member(page, "ext");
            pageBytes = compactJsonSize(page);
            deltaUsed = true;
        }

        lanes.add(*ext);

        EntryPoolParseOptions single;
        single.recordLaneDiagnostics = false;
        const std::optional<EntryPoolSnapshot> parsed = parseEntryPoolSnapshot(page, 0, single);
        const Json* pagePools = member(page, "pools");
        const Json* pageHosts = member(page, "hosts");
        if (!parsed || !pagePools || !pageHosts || parsed->pools.size() != pagePools->size() || parsed->hosts.size() != pageHosts->size())
            fail("invalid entry contents");

        aggregate += pageBytes;
        if (aggregate > kMaxAggregateBytes)
            fail("entry aggregate too large");

        for (const auto& [poolId, addresses] : parsed->pools) {
            const std::string key = poolId.toStdString();
            const auto seen = poolAddresses.find(key);
            if (seen != poolAddresses.end() && seen->second != addresses)
                fail("conflicting entry pool");
            poolAddresses[key] = addresses;
        }
        for (const auto& [key, value] : pagePools->items()) {
            const auto [at, added] = poolAt.try_emplace(key, pools.size());
            if (added)
                pools.emplace_back(key, value);
            else
                pools[at->second].second = value;
        }
        for (const auto& [key, value] : pageHosts->items()) {
            if (!hostSeen.insert(key).second)
                fail("duplicate entry host");
            hosts.emplace_back(key, value);
        }
        if (hosts.size() > kMaxMerged || pools.size() > kMaxMerged)
            fail("entry aggregate too large");

        const Json* probe = member(page, "probe");
        const std::optional<EntryFailbackPolicy> pagePolicy = probe ? EntryFailbackPolicy::fromJson(*probe) : std::nullopt;
        if (!pagePolicy)
            fail("invalid entry policy");
        if (policy && !(*policy == *pagePolicy))
            fail("entry policy changed");
        if (!policy) {
            policy = pagePolicy;
            policyRaw = *probe;
        }
        const Json* reprobeFlag = member(page, "reprobe");
        reprobe = reprobe || (reprobeFlag && reprobeFlag->is_boolean() && reprobeFlag->get<bool>());
        lastTruncated = pageTruncated;
        newCache[cursor] = std::move(page);
        ++pageIndex;
        if (next.is_null())
            break;
        cursor = next.get<qint64>();
    }

    if (recheck && lastTruncated)
        fail("manual entry recheck truncated");
    if (recheck && deltaUsed)
        fail("manual entry recheck unchanged");
    if (someSection && (someWithout || someIncomplete))
        fail("invalid entry network metadata");

    EntryPagedFetch fetched;
    if (!recheck || (network && network->isUsableFor(in.request)))
        fetched.pageCache = std::move(newCache);
    if (const std::optional<Json> merged = lanes.result())
        extensions["lanes"] = *merged;
    extensions["truncated"] = lastTruncated;
    Json document = Json::object();
    document["version"] = *snapshotVersion;
    document["unchanged"] = false;
    document["probe"] = *policyRaw;
    const auto objectOf = [](std::vector<std::pair<std::string, Json>>& members) {
        Json object = Json::object();
        auto& out = object.get_ref<Json::object_t&>();
        out.reserve(members.size());
        for (auto& [key, value] : members)
            out.emplace_back(std::move(key), std::move(value));
        return object;
    };
    document["pools"] = objectOf(pools);
    document["hosts"] = objectOf(hosts);
    document["reprobe"] = reprobe;
    if (lanes.failed())
        document["lanes_rejected"] = true;
    document["ext"] = std::move(extensions);
    fetched.document = std::move(document);
    co_return fetched;
}
