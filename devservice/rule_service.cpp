#include "devservice/rule_service.h"
#include "devservice/operation_helpers.h"

#include <algorithm>
#include <cctype>

#include "devservice/exchange.h"
#include "devservice/service_crypto.h"

namespace devservice {

namespace {

constexpr const char* kBlobPrefix = "/api/v3/client/rules/";

void putU16(std::string& out, size_t v)
{
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}

void putU32(std::string& out, uint64_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

void putList(std::string& out, const std::vector<std::string>& items)
{
    putU32(out, items.size());
    for (const std::string& item : items) {
        putU16(out, item.size());
        out += item;
    }
}

bool validAction(const Json& a)
{
    return a.is_string() && (a == "direct" || a == "proxy" || a == "block");
}

// What the service refuses of an entry, or empty.
std::string refusal(const Json& e)
{
    if (!e.is_object() || !e.contains("host") || !e["host"].is_string())
        return "条目格式错误";
    if (!validAction(e.value("action", Json())))
        return "动作无效";
    const std::string host = trim(e["host"].get<std::string>());
    if (host.empty())
        return "内容为空";
    if (host.size() > 512)
        return "整条超过 512 字节";
    if (host.find('#') != std::string::npos || host.find_first_of(" \t") != std::string::npos)
        return "含空白或注释符";
    for (unsigned char c : host)
        if (c < 32 || c == 127)
            return "含控制字符";
    return {};
}

// The service's own normal form of a rule: the key two entries are the same rule under.
std::string normalKey(std::string host)
{
    host = lower(trim(host));
    for (const char* prefix : { "domain:", "full:" }) {
        if (host.rfind(prefix, 0) != 0)
            continue;
        std::string rest = host.substr(std::string(prefix).size());
        for (const char* lead : { "+.", "*.", "." })
            while (rest.rfind(lead, 0) == 0)
                rest = rest.substr(std::string(lead).size());
        while (!rest.empty() && rest.back() == '.')
            rest.pop_back();
        return std::string(prefix) + rest;
    }
    if (host.find('/') == std::string::npos && host.find(':') == std::string::npos && host.find('.') != std::string::npos
        && !std::all_of(host.begin(), host.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
        return "domain:" + host;
    return host;
}

bool isIpRule(const std::string& host)
{
    if (host.rfind("geoip:", 0) == 0 || host.rfind("ip:", 0) == 0)
        return true;
    if (host.find("domain:") == 0 || host.find("full:") == 0 || host.find("keyword:") == 0 || host.find("regexp:") == 0
        || host.find("geosite:") == 0)
        return false;
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '/';
    }) && (host.find('.') != std::string::npos || host.find(':') != std::string::npos);
}

OperationResult refused(int code, const std::string& message)
{
    return OperationResult { code, message, Json() };
}

int64_t intParam(const Json& p, const char* key, int64_t fallback)
{
    return p.contains(key) && p[key].is_number_integer() ? p[key].get<int64_t>() : fallback;
}

} // namespace

std::string encodeTwrb(const RuleLists& l)
{
    const bool v2 = !l.blockIps.empty() || !l.proxyIps.empty();
    std::string out = "TWRB";
    out.push_back(char(v2 ? 2 : 1));
    out.push_back(char(l.airportId.size()));
    out += l.airportId;
    putU16(out, l.version.size());
    out += l.version;
    putU32(out, uint64_t(l.fetchedAt) & 0xFFFFFFFFu);
    putU32(out, uint64_t(l.fetchedAt) >> 32);
    putList(out, l.directDomains);
    putList(out, l.directIps);
    putList(out, l.blockDomains);
    putList(out, l.proxyDomains);
    if (v2) {
        putList(out, l.blockIps);
        putList(out, l.proxyIps);
    }
    return out;
}

RuleService::RuleService(ServiceState& state, const SessionRegistry& sessions, std::string apiOrigin)
    : state_(state)
    , sessions_(sessions)
    , origin_(std::move(apiOrigin))
{
    pack_.lists.version = "pack-1";
    pack_.lists.airportId = state_.airportId();
    pack_.lists.fetchedAt = 1700000000;
    pack_.lists.directDomains = { "geosite:cn", "domain:direct.velmora.test" };
    pack_.lists.directIps = { "geoip:cn" };
    pack_.lists.blockDomains = { "domain:ads.velmora.test" };
    pack_.lists.proxyDomains = { "domain:proxy.velmora.test" };
    pack_.lists.blockIps = { "10.255.0.0/16" };
}

RuleService::Book& RuleService::bookOf(const std::string& account)
{
    auto [it, fresh] = books_.try_emplace(account);
    if (fresh) {
        // Every account starts with one upstream subscription it can toggle and copy, not edit.
        Subscription seed;
        seed.record = { { "id", "sub_seed_streaming" }, { "url", "https://rules.velmora.test/sub_seed_streaming.list" },
            { "name", "Streaming" }, { "default_action", "PROXY" }, { "enabled", true }, { "undeliverable_entries", 0 }, { "priority", 0 },
            { "format", "domain_list" }, { "source", "upstream" }, { "editable", false }, { "deletable", true }, { "copyable", true },
            { "toggleable", true } };
        seed.entries = { Entry { "domain:video.velmora.test", "proxy" }, Entry { "domain:cdn.velmora.test", "proxy" } };
        refresh(seed);
        it->second.subscriptions.push_back(std::move(seed));
    }
    return it->second;
}

std::string RuleService::packBlob() const
{
    std::string blob = encodeTwrb(pack_.lists);
    if (pack_.blobFault == "tamper")
        blob[blob.size() - 1] ^= 0x01;
    return blob;
}

std::string RuleService::packDigest() const
{
    return hexEncode(sha256(encodeTwrb(pack_.lists)));
}

std::string RuleService::packPath() const
{
    return std::string(kBlobPrefix) + "routing/" + state_.airportId() + "/" + pack_.lists.version + "." + packDigest().substr(0, 16)
        + ".twrb";
}

std::string RuleService::contentBlob(const std::vector<Entry>& entries, const std::string& id)
{
    RuleLists l;
    l.version = id;
    for (const Entry& e : entries) {
        // The core's match forms: prefixed rules as they are, "ip:" forms without the prefix,
        // bare host names as domain rules.
        std::string host = e.host;
        const bool ip = isIpRule(host);
        if (host.rfind("ip:", 0) == 0)
            host = host.substr(3);
        else if (!ip && host.find(':') == std::string::npos)
            host = "domain:" + host;
        auto& list = e.action == "block" ? (ip ? l.blockIps : l.blockDomains)
            : e.action == "proxy"        ? (ip ? l.proxyIps : l.proxyDomains)
                                         : (ip ? l.directIps : l.directDomains);
        list.push_back(host);
    }
    return encodeTwrb(l);
}

void RuleService::refresh(Subscription& s)
{
    const std::string id = s.record["id"];
    const std::string blob = contentBlob(s.entries, id);
    const std::string digest = hexEncode(sha256(blob));
    blobs_[digest] = blob;
    Json breakdown = { { "direct", 0 }, { "proxy", 0 }, { "block", 0 }, { "unspecified", 0 } };
    for (const Entry& e : s.entries)
        breakdown[e.action] = breakdown[e.action].get<int64_t>() + 1;
    s.record["entry_count"] = s.entries.size();
    s.record["size_bytes"] = blob.size();
    s.record["sha256"] = digest;
    s.record["twrb_url"] = origin_ + kBlobPrefix + "subscription/" + digest + ".twrb";
    s.record["action_breakdown"] = breakdown;
    s.record["updated_at"] = state_.now();
}

RuleLists RuleService::groupLists(const std::string& groupId) const
{
    RuleLists l;
    l.version = groupId;
    if (groupId == "airport_direct") {
        l.directDomains = pack_.lists.directDomains;
        l.directIps = pack_.lists.directIps;
    } else if (groupId == "airport_block") {
        l.blockDomains = pack_.lists.blockDomains;
        l.blockIps = pack_.lists.blockIps;
    } else {
        l.proxyDomains = pack_.lists.proxyDomains;
        l.proxyIps = pack_.lists.proxyIps;
    }
    return l;
}

Json RuleService::defaultGroups(Book& book)
{
    Json groups = Json::array();
    struct Group {
        const char* id;
        const char* name;
        const char* category;
    };
    for (const Group& g : { Group { "airport_direct", "China direct", "direct" }, Group { "airport_block", "Ads and trackers", "block" },
             Group { "airport_proxy", "Proxied services", "proxy" } }) {
        const RuleLists lists = groupLists(g.id);
        const std::string blob = encodeTwrb(lists);
        // A real service counts the rules it ships in the group; the card shows that count.
        const size_t entries = lists.directDomains.size() + lists.directIps.size() + lists.blockDomains.size() + lists.blockIps.size()
            + lists.proxyDomains.size() + lists.proxyIps.size();
        const std::string digest = hexEncode(sha256(blob));
        blobs_[digest] = blob;
        const auto enabled = book.defaultGroupEnabled.find(g.id);
        groups.push_back({ { "default_group_id", g.id }, { "name", g.name }, { "category", g.category }, { "source", "airport_default" },
            { "sha256", digest }, { "twrb_url", origin_ + kBlobPrefix + "subscription/" + digest + ".twrb" },
            { "enabled", enabled == book.defaultGroupEnabled.end() ? true : enabled->second }, { "size_bytes", blob.size() },
            { "entry_count", entries } });
    }
    return groups;
}

int64_t RuleService::entryTotal(const Book& book) const
{
    int64_t n = 0;
    for (const Subscription& s : book.subscriptions)
        n += int64_t(s.entries.size());
    return n;
}

OperationResult RuleService::routingRules(const OperationContext& ctx, Book&)
{
    bool twrb = false;
    if (ctx.params.contains("accept_formats") && ctx.params["accept_formats"].is_array())
        for (const Json& f : ctx.params["accept_formats"])
            twrb = twrb || f == "twrb-v1";
    const RuleLists& l = pack_.lists;
    Json inlineLists = { { "direct_domains", l.directDomains }, { "direct_ips", l.directIps }, { "block_domains", l.blockDomains },
        { "proxy_domains", l.proxyDomains }, { "block_ips", l.blockIps }, { "proxy_ips", l.proxyIps } };
    OperationResult r;
    if (twrb && pack_.mode == "twrb-v1") {
        r.data = { { "format", "twrb-v1" }, { "url", origin_ + packPath() }, { "version", l.version } };
        if (!pack_.withoutDigest)
            r.data["sha256"] = packDigest();
        if (pack_.includeInline)
            r.data.update(inlineLists);
    } else {
        r.data = { { "format", "json" }, { "version", l.version } };
        r.data.update(inlineLists);
    }
    r.data["caps_seen"] = ctx.params.value("caps", Json::object());
    return r;
}

OperationResult RuleService::listSubscriptions(const OperationContext&, Book& book)
{
    return OperationResult { 0, "ok", listReply(book) };
}

Json RuleService::listReply(Book& book)
{
    Json subscriptions = Json::array();
    int64_t enabledEntries = 0, enabledSubscriptions = 0;
    for (const Subscription& s : book.subscriptions) {
        subscriptions.push_back(s.record);
        if (s.record["enabled"].get<bool>()) {
            enabledEntries += int64_t(s.entries.size());
            ++enabledSubscriptions;
        }
    }
    return Json { { "subscriptions", subscriptions }, { "default_groups", defaultGroups(book) }, { "total_entry_count", entryTotal(book) },
        { "quota_entry_count", kMaxEntries }, { "quota_subscriptions", kMaxSubscriptions }, { "enabled_entry_count", enabledEntries },
        { "enabled_subscriptions", enabledSubscriptions } };
}

OperationResult RuleService::updateEntries(const OperationContext& ctx, Book& book)
{
    const Json& p = ctx.params;
    Subscription* sub = nullptr;
    for (Subscription& s : book.subscriptions)
        if (s.record["id"] == p.value("id", ""))
            sub = &s;
    if (!sub)
        return refused(kUnknownSubscriptionCode, "规则订阅不存在");
    if (!sub->record.value("editable", false))
        return refused(kNotEditableCode, "该规则订阅不可编辑");
    const std::string operation = p.value("operation_id", "");
    // The same operation again changes nothing a second time.
    if (!operation.empty() && book.appliedOperations.count(operation))
        return OperationResult { 0, "ok", Json { { "subscription", sub->record } } };
    std::vector<Entry> next = sub->entries;
    auto removeHost = [&next](const std::string& host) {
        const std::string key = normalKey(host);
        std::erase_if(next, [&](const Entry& e) { return normalKey(e.host) == key; });
    };
    for (const Json& host : p.value("remove", Json::array()))
        if (host.is_string())
            removeHost(host);
    for (const char* list : { "update", "add" }) {
        for (const Json& e : p.value(list, Json::array())) {
            if (!refusal(e).empty())
                return refused(kInvalidEntryCode, "条目无效：" + refusal(e));
            removeHost(e["host"]);
            next.push_back(Entry { trim(e["host"]), e["action"] });
        }
    }
    if (entryTotal(book) - int64_t(sub->entries.size()) + int64_t(next.size()) > kMaxEntries)
        return refused(kQuotaCode, "规则条目数量已达上限");
    sub->entries = std::move(next);
    refresh(*sub);
    if (!operation.empty())
        book.appliedOperations.insert(operation);
    return OperationResult { 0, "ok", Json { { "subscription", sub->record } } };
}

OperationResult RuleService::createFromEntries(const OperationContext& ctx, Book& book)
{
    const Json& p = ctx.params;
    const std::string operation = p.value("operation_id", "");
    if (auto done = book.createdByOperation.find(operation); !operation.empty() && done != book.createdByOperation.end())
        for (const Subscription& s : book.subscriptions)
            if (s.record["id"] == done->second)
                return OperationResult { 0, "ok", Json { { "subscription", s.record } } };
    if (!p.contains("name") || !p["name"].is_string() || trim(p["name"]).empty() || !p.contains("entries") || !p["entries"].is_array())
        return refused(4201, "name and entries required");
    if (int(book.subscriptions.size()) >= kMaxSubscriptions)
        return refused(kQuotaCode, "规则订阅数量已达上限");
    std::vector<Entry> entries;
    for (const Json& e : p["entries"]) {
        if (!refusal(e).empty())
            return refused(kInvalidEntryCode, "条目无效：" + refusal(e));
        entries.push_back(Entry { trim(e["host"]), e["action"] });
    }
    if (entryTotal(book) + int64_t(entries.size()) > kMaxEntries)
        return refused(kQuotaCode, "规则条目数量已达上限");
    Subscription s;
    const std::string id = "rs_" + std::to_string(next_++);
    s.record = { { "id", id }, { "url", "" }, { "name", trim(p["name"]) }, { "default_action", p.value("default_action", "DIRECT") },
        { "enabled", true }, { "undeliverable_entries", 0 }, { "priority", 0 }, { "format", "domain_list" }, { "source", "user_managed" },
        { "editable", true }, { "deletable", true }, { "copyable", false }, { "toggleable", true } };
    s.entries = std::move(entries);
    refresh(s);
    book.subscriptions.push_back(std::move(s));
    if (!operation.empty())
        book.createdByOperation[operation] = id;
    return OperationResult { 0, "ok", Json { { "subscription", book.subscriptions.back().record } } };
}

OperationResult RuleService::removeSubscription(const OperationContext& ctx, Book& book)
{
    auto it = std::find_if(book.subscriptions.begin(), book.subscriptions.end(),
        [&](const Subscription& s) { return s.record["id"] == ctx.params.value("id", ""); });
    if (it == book.subscriptions.end())
        return refused(kUnknownSubscriptionCode, "规则订阅不存在");
    if (!it->record.value("deletable", false))
        return refused(kNotDeletableCode, "该规则订阅不可删除");
    book.subscriptions.erase(it);
    return OperationResult { 0, "ok", Json { { "removed", true } } };
}

OperationResult RuleService::previewEntries(const OperationContext& ctx, Book&)
{
    const Json entries = ctx.params.value("entries", Json());
    if (!entries.is_array())
        return refused(4201, "entries must be a list");
    Json rejectIndexes = Json::array();
    std::map<std::string, size_t> firstByKey;
    std::map<size_t, Json> folds;
    for (size_t i = 0; i < entries.size(); ++i) {
        // The preview takes hosts; an entry object is read for its host.
        const Json host = entries[i].is_object() ? entries[i].value("host", Json()) : entries[i];
        if (!host.is_string() || !refusal(Json { { "host", host }, { "action", "direct" } }).empty()) {
            rejectIndexes.push_back(i);
            continue;
        }
        const std::string key = normalKey(host);
        auto [it, fresh] = firstByKey.emplace(key, i);
        if (!fresh)
            folds[it->second].push_back(i);
    }
    Json reject = Json::array();
    if (!rejectIndexes.empty())
        reject.push_back({ { "message", "条目无效" }, { "code", kInvalidEntryCode }, { "indexes", rejectIndexes } });
    Json fold = Json::array();
    size_t folded = 0;
    for (const auto& [into, indexes] : folds) {
        fold.push_back({ { "into", into }, { "indexes", indexes } });
        folded += indexes.size();
    }
    return OperationResult { 0, "ok",
        Json { { "entry_count", entries.size() }, { "accepted_count", entries.size() - rejectIndexes.size() - folded },
            { "reject", reject }, { "fold", fold } } };
}

// ---- preview and add: subscriptions of a URL, answered from the sources the test control
// seeded; nothing is fetched off this machine.

namespace {

constexpr size_t kNameLimit = 64;

// Characters, not bytes, of UTF-8 text.
size_t characterCount(const std::string& s)
{
    return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool isHttpsUrl(const std::string& url)
{
    return lower(url).rfind("https://", 0) == 0 && url.size() > 8;
}

// "DIRECT", "PROXY", "REJECT" (or "BLOCK") in any case as the entry action, else empty.
std::string entryActionOf(const std::string& wire)
{
    const std::string a = lower(trim(wire));
    return a == "direct" ? "direct" : a == "proxy" ? "proxy" : a == "reject" || a == "block" ? "block" : "";
}

Json breakdownOf(const ParsedRuleSource& parsed)
{
    Json b = { { "direct", 0 }, { "proxy", 0 }, { "block", 0 }, { "unspecified", 0 } };
    for (const ParsedRuleSource::Item& e : parsed.entries) {
        const char* bucket = e.action.empty() ? "unspecified" : e.action.c_str();
        b[bucket] = b[bucket].get<int64_t>() + 1;
    }
    return b;
}

} // namespace

OperationResult RuleService::previewSubscription(const OperationContext& ctx, Book& book)
{
    if (previewUnsupported_)
        return refused(kUnknownActionCode, "未知的 Action: user.preview_rule_subscription");
    const std::string url = trim(ctx.params.value("url", ""));
    if (!isHttpsUrl(url))
        return refused(4201, "url must be https");
    const auto source = sources_.find(url);
    if (source == sources_.end())
        return refused(4203, "rule source unreachable");
    std::optional<ParsedRuleSource> parsed = parseRuleSource(source->second.content);
    if (!parsed)
        return refused(4205, "rule source not recognised");
    const std::string id = "pv_" + std::to_string(next_++);
    Json data = { { "preview_id", id }, { "format", parsed->format }, { "total_entries", parsed->entries.size() },
        { "action_breakdown", breakdownOf(*parsed) }, { "size_bytes", source->second.content.size() }, { "truncated", false } };
    if (!source->second.recommendedAction.empty())
        data["recommended_default_action"] = source->second.recommendedAction;
    book.previews[id] = HeldPreview { url, std::move(*parsed), int64_t(source->second.content.size()) };
    return OperationResult { 0, "ok", data };
}

OperationResult RuleService::addSubscription(const OperationContext& ctx, Book& book)
{
    const Json& p = ctx.params;
    addRequests_.push_back(p);
    const std::string url = trim(p.value("url", ""));
    const std::string name = p.contains("name") && p["name"].is_string() ? trim(p["name"].get<std::string>()) : std::string();
    if (!isHttpsUrl(url))
        return refused(4201, "url must be https");
    if (name.empty() || characterCount(name) > kNameLimit)
        return refused(4201, "name must be 1-64 characters");
    const std::string defaultWire = p.value("default_action", "DIRECT");
    const std::string defaultAction = entryActionOf(defaultWire);
    if (defaultAction.empty())
        return refused(4201, "default_action must be DIRECT, PROXY or REJECT");
    ParsedRuleSource parsed;
    const std::string previewId = p.value("preview_id", "");
    if (!previewId.empty()) {
        const auto held = book.previews.find(previewId);
        if (held == book.previews.end() || held->second.url != url)
            return refused(4210, "preview expired");
        parsed = held->second.parsed;
    } else {
        const auto source = sources_.find(url);
        if (source == sources_.end())
            return refused(4203, "rule source unreachable");
        std::optional<ParsedRuleSource> read = parseRuleSource(source->second.content);
        if (!read)
            return refused(4205, "rule source not recognised");
        parsed = std::move(*read);
    }
    if (int(book.subscriptions.size()) >= kMaxSubscriptions)
        return refused(4208, "规则订阅数量已达上限");
    if (entryTotal(book) + int64_t(parsed.entries.size()) > kMaxEntries)
        return refused(4208, "规则条目数量已达上限");
    Subscription s;
    const std::string id = "rs_" + std::to_string(next_++);
    s.record = { { "id", id }, { "url", url }, { "name", name }, { "default_action", upper(trim(defaultWire)) }, { "enabled", true },
        { "undeliverable_entries", 0 }, { "priority", 0 }, { "format", parsed.format }, { "source", "upstream" }, { "editable", false },
        { "deletable", true }, { "copyable", true }, { "toggleable", true } };
    for (const ParsedRuleSource::Item& e : parsed.entries)
        s.entries.push_back(Entry { e.host, e.action.empty() ? defaultAction : e.action });
    refresh(s);
    book.subscriptions.push_back(std::move(s));
    if (!previewId.empty())
        book.previews.erase(previewId);
    return OperationResult { 0, "ok", book.subscriptions.back().record };
}

OperationResult RuleService::updateSubscription(const OperationContext& ctx, Book& book)
{
    for (Subscription& s : book.subscriptions) {
        if (s.record["id"] != ctx.params.value("id", ""))
            continue;
        if (ctx.params.contains("enabled") && ctx.params["enabled"].is_boolean())
            s.record["enabled"] = ctx.params["enabled"];
        if (ctx.params.contains("priority") && ctx.params["priority"].is_number_integer())
            s.record["priority"] = ctx.params["priority"];
        return OperationResult { 0, "ok", Json { { "subscription", s.record } } };
    }
    return refused(kUnknownSubscriptionCode, "规则订阅不存在");
}

OperationResult RuleService::setDefaultGroupEnabled(const OperationContext& ctx, Book& book)
{
    const std::string group = ctx.params.value("group_id", "");
    if (group != "airport_direct" && group != "airport_block" && group != "airport_proxy")
        return refused(kUnknownSubscriptionCode, "默认规则组不存在");
    if (!ctx.params.contains("enabled") || !ctx.params["enabled"].is_boolean())
        return refused(4201, "enabled required");
    book.defaultGroupEnabled[group] = ctx.params["enabled"].get<bool>();
    return OperationResult { 0, "ok", Json { { "group_id", group }, { "enabled", ctx.params["enabled"] } } };
}

OperationResult RuleService::listEntries(const OperationContext& ctx, Book& book)
{
    const Subscription* sub = nullptr;
    for (const Subscription& s : book.subscriptions)
        if (s.record["id"] == ctx.params.value("id", ""))
            sub = &s;
    if (!sub)
        return refused(kUnknownSubscriptionCode, "规则订阅不存在");
    const std::string action = ctx.params.value("action", "");
    std::vector<const Entry*> matching;
    for (const Entry& e : sub->entries)
        if (action.empty() || e.action == action)
            matching.push_back(&e);
    const std::string cursor = ctx.params.value("cursor", "");
    const size_t start = cursor.empty() || !std::all_of(cursor.begin(), cursor.end(), ::isdigit) ? 0 : std::stoul(cursor);
    const size_t limit = size_t(std::clamp<int64_t>(intParam(ctx.params, "limit", 200), 1, 1000));
    Json page = Json::array();
    for (size_t i = start; i < matching.size() && i < start + limit; ++i)
        page.push_back({ { "host", matching[i]->host }, { "action", matching[i]->action } });
    Json data = { { "entries", page }, { "total_entries", matching.size() } };
    data["next_cursor"] = start + limit < matching.size() ? Json(std::to_string(start + limit)) : Json(nullptr);
    return OperationResult { 0, "ok", data };
}

// ---- detail actions

OperationResult RuleService::refreshSubscriptions(const OperationContext& ctx, Book& book)
{
    const Json ids = ctx.params.value("ids", Json::array());
    if (!ids.is_array())
        return refused(4201, "ids must be a list");
    std::set<std::string> wanted;
    for (const Json& id : ids) {
        if (!id.is_string())
            return refused(4201, "ids must be texts");
        const bool known = std::any_of(
            book.subscriptions.begin(), book.subscriptions.end(), [&](const Subscription& s) { return s.record["id"] == id; });
        if (!known)
            return refused(kUnknownSubscriptionCode, "规则订阅不存在");
        wanted.insert(id.get<std::string>());
    }
    std::set<std::string> updated;
    for (Subscription& s : book.subscriptions) {
        const std::string id = s.record["id"];
        if ((!wanted.empty() && !wanted.count(id)) || s.record.value("source", "") != "upstream")
            continue;
        auto next = upstream_.find(id);
        if (next == upstream_.end())
            continue;
        s.entries = std::move(next->second);
        upstream_.erase(next);
        refresh(s);
        updated.insert(id);
    }
    Json data = listReply(book);
    for (Json& record : data["subscriptions"])
        record["was_updated"] = updated.count(record.value("id", "")) > 0;
    return OperationResult { 0, "ok", data };
}

OperationResult RuleService::forkSubscription(const OperationContext& ctx, Book& book)
{
    for (Subscription& s : book.subscriptions) {
        if (s.record["id"] != ctx.params.value("id", ""))
            continue;
        if (!s.record.value("copyable", false))
            return refused(kNotEditableCode, "该规则订阅不可复制");
        if (forkDropsIpRules_)
            std::erase_if(s.entries, [](const Entry& e) { return isIpRule(e.host); });
        s.record["forked_from_sha"] = s.record.value("sha256", "");
        s.record["forked_at"] = state_.now();
        s.record["source"] = "user_managed";
        s.record["url"] = "";
        s.record["editable"] = true;
        s.record["copyable"] = false;
        refresh(s);
        return OperationResult { 0, "ok", Json { { "subscription", s.record } } };
    }
    return refused(kUnknownSubscriptionCode, "规则订阅不存在");
}

OperationResult RuleService::forkDefaultGroup(const OperationContext& ctx, Book& book)
{
    const std::string group = ctx.params.value("group_id", "");
    const RuleLists& l = pack_.lists;
    std::vector<Entry> entries;
    auto take = [&entries](const std::vector<std::string>& hosts, const char* action) {
        for (const std::string& h : hosts)
            entries.push_back(Entry { h, action });
    };
    if (group == "airport_direct") {
        take(l.directDomains, "direct");
        take(l.directIps, "direct");
    } else if (group == "airport_block") {
        take(l.blockDomains, "block");
        take(l.blockIps, "block");
    } else if (group == "airport_proxy") {
        take(l.proxyDomains, "proxy");
        take(l.proxyIps, "proxy");
    } else {
        return refused(kUnknownSubscriptionCode, "默认规则组不存在");
    }
    if (int(book.subscriptions.size()) >= kMaxSubscriptions)
        return refused(kQuotaCode, "规则订阅数量已达上限");
    Subscription s;
    const std::string id = "rs_" + std::to_string(next_++);
    s.record = { { "id", id }, { "url", "" }, { "name", group + " copy" }, { "default_action", "DIRECT" }, { "enabled", true },
        { "undeliverable_entries", 0 }, { "priority", 0 }, { "format", "domain_list" }, { "source", "user_managed" }, { "editable", true },
        { "deletable", true }, { "copyable", false }, { "toggleable", true }, { "forked_at", state_.now() } };
    s.entries = std::move(entries);
    refresh(s);
    Json reply = s.record;
    book.subscriptions.push_back(std::move(s));
    if (forkDefaultEmptyId_)
        reply["id"] = "";
    return OperationResult { 0, "ok", Json { { "subscription", reply } } };
}

void RuleService::registerOperations(OperationRegistry& registry)
{
    auto add = [this, &registry](const std::string& name, Handler handler) {
        auto signedIn = sessions_.guarded([this, handler](OperationContext& ctx, const DevSession& session) {
            std::lock_guard lock(mutex_);
            return (this->*handler)(ctx, bookOf(session.accountId));
        });
        registry.add(name, Operation { { kQuery }, true, [this, name, signedIn](OperationContext& ctx) {
                                          {
                                              std::lock_guard lock(mutex_);
                                              // A service without rule sets does not know these operations at all.
                                              if (unsupported_ && name != "user.routing_rules")
                                                  return refused(kUnknownActionCode, "未知的 Action: " + name);
                                          }
                                          return signedIn(ctx);
                                      } });
    };
    add("user.routing_rules", &RuleService::routingRules);
    add("user.list_rule_subscriptions", &RuleService::listSubscriptions);
    add("user.update_rule_entries", &RuleService::updateEntries);
    add("user.create_rule_subscription_from_entries", &RuleService::createFromEntries);
    add("user.remove_rule_subscription", &RuleService::removeSubscription);
    add("user.preview_rule_entries", &RuleService::previewEntries);
    add("user.update_rule_subscription", &RuleService::updateSubscription);
    add("user.set_default_rule_group_enabled", &RuleService::setDefaultGroupEnabled);
    add("user.list_rule_entries", &RuleService::listEntries);
    // detail actions
    add("user.refresh_rule_subscriptions", &RuleService::refreshSubscriptions);
    add("user.fork_rule_subscription", &RuleService::forkSubscription);
    add("user.fork_default_rule_group", &RuleService::forkDefaultGroup);
    // preview and add
    add("user.preview_rule_subscription", &RuleService::previewSubscription);
    add("user.add_rule_subscription", &RuleService::addSubscription);
}

void RuleService::serveBlob(const httplib::Request& req, httplib::Response& res, const std::string& kind, const std::string& name)
{
    runExchange(state_, req.path, req, res, [&](Exchange& ex) {
        const std::string auth = req.get_header_value("Authorization");
        const std::string device = req.get_header_value("X-Device-ID");
        const std::string keyId = req.get_header_value("X-Key-ID");
        bool keyKnown = false;
        {
            std::lock_guard lock(state_.mutex());
            auto key = state_.keys.find(keyId);
            keyKnown = key != state_.keys.end() && !key->second.revoked && key->second.deviceId == device;
        }
        const bool signedIn = auth.rfind("Bearer ", 0) == 0 && sessions_.find(Json(auth.substr(7)), device).has_value();
        if (!signedIn || !keyKnown)
            return sendJson(ex.res, Json { { "error", "unauthorized" } }, 401);
        if (req.get_header_value("X-Airport-ID") != state_.airportId())
            return sendJson(ex.res, Json { { "error", "wrong tenant" } }, 403);
        std::lock_guard lock(mutex_);
        std::string body;
        std::string digest;
        if (kind == "routing") {
            if (req.path != packPath())
                return sendJson(ex.res, Json { { "error", "no such pack" } }, 404);
            if (pack_.blobFault == "status_500")
                return sendJson(ex.res, Json { { "error", "injected" } }, 500);
            body = packBlob();
            digest = packDigest();
        } else {
            const std::string wanted = name.substr(0, name.size() - 5); // without ".twrb"
            auto blob = blobs_.find(wanted);
            if (blob == blobs_.end())
                return sendJson(ex.res, Json { { "error", "no such blob" } }, 404);
            body = blob->second;
            digest = wanted;
        }
        const std::string etag = "\"" + digest.substr(0, 16) + "\"";
        if (req.get_header_value("If-None-Match") == etag) {
            ex.res.status = 304;
            ex.res.set_header("ETag", etag);
            return;
        }
        ex.res.status = 200;
        ex.res.set_header("ETag", etag);
        ex.res.set_header("x-twrb-sha256", pack_.blobFault == "header_digest" && kind == "routing" ? std::string(64, '0') : digest);
        ex.res.set_content(body, "application/vnd.tarnwell.rules+bin");
    });
}

void RuleService::installRoutes(httplib::Server& api)
{
    api.Get(R"(/api/v3/client/rules/routing/[^/]+/([^/]+\.twrb))",
        [this](const httplib::Request& req, httplib::Response& res) { serveBlob(req, res, "routing", req.matches[1]); });
    api.Get(R"(/api/v3/client/rules/subscription/([0-9a-f]{64}\.twrb))",
        [this](const httplib::Request& req, httplib::Response& res) { serveBlob(req, res, "subscription", req.matches[1]); });
}

void RuleService::installControl(httplib::Server& control)
{
    control.Post("/control/rules", [this](const httplib::Request& req, httplib::Response& res) {
        Json body = parseBoundedJson(req.body.empty() ? std::string("{}") : req.body);
        if (!body.is_object())
            return sendJson(res, Json { { "error", "body is not a JSON object" } }, 400);
        std::lock_guard lock(mutex_);
        try {
            if (body.contains("unsupported"))
                unsupported_ = body["unsupported"].get<bool>();
            if (body.contains("preview_unsupported"))
                previewUnsupported_ = body["preview_unsupported"].get<bool>();
            if (body.contains("sources"))
                for (const auto& [url, source] : body["sources"].items())
                    sources_[url] = source.is_string()
                        ? RuleSource { source.get<std::string>(), "" }
                        : RuleSource { source.at("content").get<std::string>(), source.value("recommended_default_action", std::string()) };
            if (body.value("expire_previews", false))
                for (auto& [account, book] : books_)
                    book.previews.clear();
            if (body.contains("pack_mode"))
                pack_.mode = body["pack_mode"].get<std::string>();
            if (body.contains("include_inline"))
                pack_.includeInline = body["include_inline"].get<bool>();
            if (body.contains("without_digest"))
                pack_.withoutDigest = body["without_digest"].get<bool>();
            if (body.contains("blob_fault"))
                pack_.blobFault = body["blob_fault"].is_string() ? body["blob_fault"].get<std::string>() : std::string();
            // detail actions
            if (body.contains("upstream"))
                for (const auto& [id, list] : body["upstream"].items()) {
                    std::vector<Entry> next;
                    for (const Json& e : list)
                        next.push_back(Entry { e.at("host").get<std::string>(), e.at("action").get<std::string>() });
                    upstream_[id] = std::move(next);
                }
            // A group filled with "count" direct rules "n<i>.t", for paging through many.
            if (body.contains("fill_group")) {
                const Json& fill = body["fill_group"];
                const std::string id = fill.at("id").get<std::string>();
                const int64_t count = fill.at("count").get<int64_t>();
                for (auto& [account, book] : books_)
                    for (Subscription& s : book.subscriptions) {
                        if (s.record["id"] != id)
                            continue;
                        s.entries.clear();
                        for (int64_t i = 0; i < count; ++i)
                            s.entries.push_back(Entry { "n" + std::to_string(i) + ".t", "direct" });
                        refresh(s);
                    }
            }
            if (body.contains("fork_drops_ip_rules"))
                forkDropsIpRules_ = body["fork_drops_ip_rules"].get<bool>();
            if (body.contains("fork_default_empty_id"))
                forkDefaultEmptyId_ = body["fork_default_empty_id"].get<bool>();
            if (body.contains("pack")) {
                const Json& p = body["pack"];
                RuleLists& l = pack_.lists;
                l.version = p.value("version", l.version);
                for (auto [key, list] : { std::pair { "direct_domains", &l.directDomains }, std::pair { "direct_ips", &l.directIps },
                         std::pair { "block_domains", &l.blockDomains }, std::pair { "proxy_domains", &l.proxyDomains },
                         std::pair { "block_ips", &l.blockIps }, std::pair { "proxy_ips", &l.proxyIps } })
                    if (p.contains(key))
                        *list = p[key].get<std::vector<std::string>>();
            }
        } catch (const Json::exception& e) {
            return sendJson(res, Json { { "error", e.what() } }, 400);
        }
        sendJson(res, Json { { "ok", true }, { "pack_sha256", packDigest() }, { "pack_path", packPath() } });
    });
    control.Get("/control/rules", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        Json accounts = Json::object();
        for (const auto& [account, book] : books_) {
            Json subs = Json::array();
            for (const Subscription& s : book.subscriptions) {
                Json entries = Json::array();
                for (const Entry& e : s.entries)
                    entries.push_back({ { "host", e.host }, { "action", e.action } });
                subs.push_back({ { "record", s.record }, { "entries", entries } });
            }
            accounts[account] = { { "subscriptions", subs }, { "default_groups_enabled", book.defaultGroupEnabled } };
        }
        sendJson(res,
            Json { { "unsupported", unsupported_ }, { "pack_sha256", packDigest() }, { "pack_version", pack_.lists.version },
                { "accounts", accounts }, { "preview_unsupported", previewUnsupported_ }, { "add_requests", addRequests_ } });
    });
}

} // namespace devservice
