#include "devservice/rule_subscription_operations.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace devservice {

namespace {

constexpr const char* kQuery = "/api/v3/client/query";

struct Subscription {
    Json record; // the service's form, without entries
    std::vector<Json> entries; // {"host", "action"}
};

struct RuleBook {
    std::mutex mutex;
    std::map<std::string, std::vector<Subscription>> byAccount;
    int64_t next = 1;
};

bool validAction(const Json& a)
{
    return a.is_string() && (a == "direct" || a == "proxy" || a == "block");
}

// Blank hosts, hosts with white space and unknown actions are what the preview refuses.
bool acceptableEntry(const Json& e)
{
    if (!e.is_object() || !e.contains("host") || !e["host"].is_string() || !validAction(e.value("action", Json())))
        return false;
    const std::string host = e["host"];
    return !host.empty() && host.size() <= 512 && host.find_first_of(" \t\r\n#") == std::string::npos;
}

void refreshCounts(Subscription& s, int64_t now)
{
    Json breakdown = { { "direct", 0 }, { "proxy", 0 }, { "block", 0 }, { "unspecified", 0 } };
    for (const Json& e : s.entries)
        breakdown[e["action"].get<std::string>()] = breakdown[e["action"].get<std::string>()].get<int64_t>() + 1;
    std::string text = Json(s.entries).dump();
    s.record["entry_count"] = s.entries.size();
    s.record["size_bytes"] = text.size();
    s.record["sha256"] = hexEncode(sha256(text));
    s.record["action_breakdown"] = breakdown;
    s.record["updated_at"] = now;
}

Subscription makeSubscription(const std::string& id, const std::string& name, const std::string& source, const std::string& action,
    std::vector<Json> entries, int64_t now)
{
    Subscription s;
    s.record = { { "id", id }, { "url", source == "upstream" ? "https://rules.velmora.test/" + id + ".list" : "" }, { "name", name },
        { "default_action", action }, { "enabled", true }, { "entry_count", 0 }, { "undeliverable_entries", 0 }, { "size_bytes", 0 },
        { "sha256", "" }, { "twrb_url", "https://rules.velmora.test/api/v3/client/rules/" + id + ".twrb" }, { "updated_at", now },
        { "priority", 0 }, { "format", "domain_list" }, { "action_breakdown", Json::object() }, { "source", source },
        { "editable", source == "user_managed" }, { "deletable", source != "airport_default" }, { "copyable", source != "user_managed" },
        { "toggleable", true } };
    s.entries = std::move(entries);
    refreshCounts(s, now);
    return s;
}

std::vector<Subscription>& subscriptionsOf(RuleBook& book, const std::string& account, int64_t now)
{
    auto it = book.byAccount.find(account);
    if (it == book.byAccount.end()) {
        std::vector<Subscription> seeded;
        seeded.push_back(makeSubscription("sub_seed_streaming", "Streaming", "upstream", "PROXY",
            { { { "host", "domain:video.velmora.test" }, { "action", "proxy" } },
                { { "host", "domain:cdn.velmora.test" }, { "action", "proxy" } } },
            now));
        Subscription group = makeSubscription(
            "default:ads", "Ads", "airport_default", "REJECT", { { { "host", "domain:ads.velmora.test" }, { "action", "block" } } }, now);
        group.record["default_group_id"] = "ads";
        group.record["category"] = "ads";
        seeded.push_back(std::move(group));
        it = book.byAccount.emplace(account, std::move(seeded)).first;
    }
    return it->second;
}

Subscription* findSubscription(std::vector<Subscription>& list, const std::string& id)
{
    for (auto& s : list)
        if (s.record["id"] == id)
            return &s;
    return nullptr;
}

OperationResult unknownSubscription()
{
    return OperationResult { RuleSubscriptionOperations::kUnknownSubscriptionCode, "规则订阅不存在", Json() };
}

} // namespace

void RuleSubscriptionOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    auto book = std::make_shared<RuleBook>();

    registry.add("user.list_rule_subscriptions",
        Operation { { kQuery }, true, sessions.guarded([book](OperationContext& ctx, const DevSession& s) {
                       std::lock_guard lock(book->mutex);
                       Json subscriptions = Json::array();
                       Json groups = Json::array();
                       int64_t total = 0, enabledEntries = 0, enabledSubscriptions = 0;
                       for (const Subscription& sub : subscriptionsOf(*book, s.accountId, ctx.state.now())) {
                           bool isGroup = sub.record["source"] == "airport_default";
                           (isGroup ? groups : subscriptions).push_back(sub.record);
                           if (isGroup)
                               continue;
                           total += sub.record["entry_count"].get<int64_t>();
                           if (sub.record["enabled"].get<bool>()) {
                               enabledEntries += sub.record["entry_count"].get<int64_t>();
                               ++enabledSubscriptions;
                           }
                       }
                       return OperationResult { 0, "ok",
                           Json { { "subscriptions", subscriptions }, { "default_groups", groups }, { "total_entry_count", total },
                               { "quota_entry_count", 500000 }, { "quota_subscriptions", kMaxSubscriptions },
                               { "enabled_entry_count", enabledEntries }, { "enabled_subscriptions", enabledSubscriptions } } };
                   }) });

    registry.add("user.preview_rule_entries",
        Operation { { kQuery }, true, sessions.guarded([](OperationContext& ctx, const DevSession&) {
                       const Json entries = ctx.params.value("entries", Json());
                       if (!entries.is_array())
                           return OperationResult { 4201, "entries must be a list", Json() };
                       Json rejectIndexes = Json::array();
                       for (size_t i = 0; i < entries.size(); ++i)
                           if (!acceptableEntry(entries[i]))
                               rejectIndexes.push_back(i);
                       Json reject = Json::array();
                       if (!rejectIndexes.empty())
                           reject.push_back({ { "message", "条目无效" }, { "code", "invalid_entry" }, { "indexes", rejectIndexes } });
                       return OperationResult { 0, "ok",
                           Json { { "entry_count", entries.size() }, { "accepted_count", entries.size() - rejectIndexes.size() },
                               { "reject", reject }, { "fold", Json::array() } } };
                   }) });

    registry.add("user.create_rule_subscription_from_entries",
        Operation { { kQuery }, true, sessions.guarded([book](OperationContext& ctx, const DevSession& s) {
                       const Json& p = ctx.params;
                       const Json entries = p.value("entries", Json());
                       if (!p.contains("name") || !p["name"].is_string() || !entries.is_array())
                           return OperationResult { 4201, "name and entries required", Json() };
                       std::vector<Json> kept;
                       for (const Json& e : entries) {
                           if (!acceptableEntry(e))
                               return OperationResult { 4202, "条目无效", Json() };
                           kept.push_back({ { "host", e["host"] }, { "action", e["action"] } });
                       }
                       std::lock_guard lock(book->mutex);
                       auto& list = subscriptionsOf(*book, s.accountId, ctx.state.now());
                       size_t own = 0;
                       for (const auto& sub : list)
                           own += sub.record["source"] != "airport_default";
                       if (own >= static_cast<size_t>(kMaxSubscriptions))
                           return OperationResult { kQuotaCode, "规则订阅数量已达上限", Json() };
                       std::string action = p.value("default_action", "DIRECT");
                       list.push_back(makeSubscription(
                           "sub_" + std::to_string(book->next++), p["name"], "user_managed", action, kept, ctx.state.now()));
                       return OperationResult { 0, "ok", Json { { "subscription", list.back().record } } };
                   }) });

    registry.add("user.update_rule_entries",
        Operation { { kQuery }, true, sessions.guarded([book](OperationContext& ctx, const DevSession& s) {
                       const Json& p = ctx.params;
                       std::lock_guard lock(book->mutex);
                       Subscription* sub = findSubscription(subscriptionsOf(*book, s.accountId, ctx.state.now()), p.value("id", ""));
                       if (!sub)
                           return unknownSubscription();
                       if (!sub->record["editable"].get<bool>())
                           return OperationResult { 4205, "该规则订阅不可编辑", Json() };
                       auto removeHost = [sub](const std::string& host) {
                           std::erase_if(sub->entries, [&](const Json& e) { return e["host"] == host; });
                       };
                       for (const Json& host : p.value("remove", Json::array()))
                           if (host.is_string())
                               removeHost(host);
                       for (const char* list : { "add", "update" }) {
                           for (const Json& e : p.value(list, Json::array())) {
                               if (!acceptableEntry(e))
                                   return OperationResult { 4202, "条目无效", Json() };
                               removeHost(e["host"]);
                               sub->entries.push_back({ { "host", e["host"] }, { "action", e["action"] } });
                           }
                       }
                       refreshCounts(*sub, ctx.state.now());
                       return OperationResult { 0, "ok", Json { { "subscription", sub->record } } };
                   }) });

    registry.add(
        "user.remove_rule_subscription", Operation { { kQuery }, true, sessions.guarded([book](OperationContext& ctx, const DevSession& s) {
                                                        std::lock_guard lock(book->mutex);
                                                        auto& list = subscriptionsOf(*book, s.accountId, ctx.state.now());
                                                        Subscription* sub = findSubscription(list, ctx.params.value("id", ""));
                                                        if (!sub)
                                                            return unknownSubscription();
                                                        if (!sub->record["deletable"].get<bool>())
                                                            return OperationResult { 4206, "该规则订阅不可删除", Json() };
                                                        list.erase(list.begin() + (sub - list.data()));
                                                        return OperationResult { 0, "ok", Json { { "removed", true } } };
                                                    }) });
}

} // namespace devservice
