/*
 * Holds one entitlement state and serves it through a long poll, through extended account answers
 * and through test-control routes. Changes are made under mutex_, and those that can affect a held
 * poll then notify changed_, so that waiting polls check again. The generation is the clock: a
 * client sends the last one it saw and is answered once the number passes it. install wraps the
 * handlers registered at that moment, so operations added later are not extended.
 */
#include "devservice/entitlement_operations.h"
#include "devservice/operation_helpers.h"

#include <chrono>

#include "devservice/exchange.h"
#include "devservice/wire_format.h"

namespace devservice {

namespace {

// Gates the states test control may set, so a mistyped one is refused and never reaches a client.
bool isAccessState(const std::string& s)
{
    for (const char* known : { "active", "expired", "over_quota", "banned", "disabled", "deleted", "inactive", "unknown" })
        if (s == known)
            return true;
    return false;
}

} // namespace

// The caller holds mutex_. With after 3, generation 4 is changed but not coalesced, generation 5
// is both because two steps fold into one reply, and generation 3 is neither.
Json EntitlementOperations::watchReply(int64_t after)
{
    const bool advanced = generation_ > after;
    return Json { { "schema_version", 1 }, { "changed", advanced }, { "generation", generation_ },
        { "coalesced", advanced && generation_ - after > 1 }, { "access_state", accessState_ },
        { "reason_code", reasonCode_ ? Json(*reasonCode_) : Json(nullptr) }, { "snapshot_required", advanced } };
}

OperationResult EntitlementOperations::watch(OperationContext& ctx)
{
    const Json& p = ctx.params;
    // contains comes first because p is const, and indexing a const object by a missing key is
    // undefined.
    if (!p.contains("after_generation") || !p["after_generation"].is_number_integer() || !p.contains("wait_ms")
        || !p["wait_ms"].is_number_integer())
        return OperationResult { 4001, "after_generation and wait_ms required", Json() };
    const int64_t after = p["after_generation"].get<int64_t>();
    const int64_t waitMs = p["wait_ms"].get<int64_t>();
    // The upper bound equals the max_wait_ms announced by "system.caps", so the two must change
    // together.
    if (after < 0 || waitMs < 0 || waitMs > 15000)
        return OperationResult { 4001, "after_generation or wait_ms out of range", Json() };
    // wait_for needs a unique_lock, as it gives up the mutex while sleeping. Otherwise no control
    // route could change the state during a poll.
    std::unique_lock lock(mutex_);
    ++polls_;
    // The condition is tested before sleeping and after each wakeup, so a client that is behind,
    // or a wait of 0, is answered at once. A timeout is no error: the reply just says changed is
    // false.
    changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return stopping_ || unavailable_ || generation_ > after; });
    // Tested before the reply is built, so unavailability wins even if the generation has also
    // moved on.
    if (unavailable_)
        return OperationResult { 4004, "entitlement watch unavailable", Json() };
    return OperationResult { 0, "ok", watchReply(after) };
}

void EntitlementOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    registry.add("user.entitlement.watch",
        Operation { { kQuery }, true, sessions.guarded([this](OperationContext& ctx, const DevSession&) { return watch(ctx); }) });
    registry.add("system.caps", Operation { { kQuery }, true, sessions.guarded([this](OperationContext&, const DevSession&) {
                                               std::lock_guard lock(mutex_);
                                               Json caps = Json { { "coupon_check", true }, { "order_cancel", true },
                                                   { "plan_order_idempotency", true }, { "change_pwd", true } };
                                               // When switched off, the key is left out altogether
                                               // rather than sent as false.
                                               if (watchCaps_)
                                                   caps["entitlement_watch"] = Json { { "schema_version", 1 }, { "transport", "long_poll" },
                                                       { "default_wait_ms", 12000 }, { "max_wait_ms", 15000 } };
                                               return OperationResult { 0, "ok", Json { { "caps", caps } } };
                                           }) });

    // "user.info" and "user.sub" as installed before, with the figures and generation set here.
    if (const Operation* info = registry.find("user.info")) {
        // The copy keeps the operation's other settings. The former handler is captured by value,
        // so it outlives the registry entry that is replaced below.
        Operation wrapped = *info;
        wrapped.handler = [this, inner = info->handler](OperationContext& ctx) {
            OperationResult r = inner(ctx);
            // Locked only after the inner handler returns, so mutex_ is not held while that
            // handler runs.
            std::lock_guard lock(mutex_);
            // Failed answers pass through untouched. On success each stored figure replaces the
            // key of the same name: a stored balance of 500 overrides "balance" and leaves the
            // rest.
            if (r.code == 0 && r.data.contains("u") && r.data["u"].is_object()) {
                for (const auto& [key, value] : account_.items())
                    r.data["u"][key] = value;
            }
            return r;
        };
        registry.add("user.info", std::move(wrapped));
    }
    if (const Operation* sub = registry.find("user.sub")) {
        Operation wrapped = *sub;
        wrapped.handler = [this, inner = sub->handler](OperationContext& ctx) {
            OperationResult r = inner(ctx);
            std::lock_guard lock(mutex_);
            if (r.code == 0 && r.data.is_object())
                r.data["entitlement_generation"] = generation_;
            return r;
        };
        registry.add("user.sub", std::move(wrapped));
    }
}

int64_t EntitlementOperations::balanceCents()
{
    std::lock_guard lock(mutex_);
    // The type check is needed because test control stores figures unchecked. A balance given as
    // text or a fraction counts as 0.
    return account_.contains("balance") && account_["balance"].is_number_integer() ? account_["balance"].get<int64_t>() : 0;
}

void EntitlementOperations::updateAccount(const Json& figures, bool nextGeneration)
{
    {
        std::lock_guard lock(mutex_);
        // Merges key by key, so figures not named here keep their earlier values.
        for (const auto& [key, value] : figures.items())
            account_[key] = value;
        if (nextGeneration) {
            accessState_ = "active";
            reasonCode_.reset();
            ++generation_;
        }
    }
    // Notified after the lock is released, so woken polls can take it. If the generation did not
    // move, they find their condition still false and go on waiting.
    changed_.notify_all();
}

// The caller holds mutex_. stopping_ is left alone, so a reset does not undo a stop. The
// generation falls back to 1, so a poll that sends 5 waits until the count reaches 6 again.
void EntitlementOperations::reset()
{
    generation_ = 1;
    accessState_ = "active";
    reasonCode_.reset();
    unavailable_ = false;
    watchCaps_ = true;
    polls_ = 0;
    account_ = Json::object();
}

void EntitlementOperations::installControl(httplib::Server& control)
{
    control.Get("/control/entitlement", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        sendJson(res,
            Json { { "generation", generation_ }, { "access_state", accessState_ }, { "polls", polls_ }, { "unavailable", unavailable_ } });
    });
    control.Post("/control/entitlement", [this](const httplib::Request& req, httplib::Response& res) {
        // An empty body counts as an empty object, which changes nothing and returns the current
        // state.
        const Json body = req.body.empty() ? Json::object() : parseBoundedJson(req.body);
        if (!body.is_object())
            return sendJson(res, Json { { "error", "body is not a JSON object" } }, 400);
        {
            std::lock_guard lock(mutex_);
            // access_state takes precedence over bump, so a body with both advances the generation
            // once.
            if (body.contains("access_state")) {
                // Refused before anything is assigned, so a bad state leaves the generation and
                // the switches as they were.
                if (!body["access_state"].is_string() || !isAccessState(body["access_state"].get<std::string>()))
                    return sendJson(res, Json { { "error", "unknown access state" } }, 400);
                accessState_ = body["access_state"].get<std::string>();
                // Cleared first so that a reason from the previous state cannot linger when the
                // body gives none or null.
                reasonCode_.reset();
                if (body.contains("reason_code") && body["reason_code"].is_string())
                    reasonCode_ = body["reason_code"].get<std::string>();
                ++generation_;
            } else if (body.value("bump", false)) {
                accessState_ = "active";
                reasonCode_.reset();
                ++generation_;
            }
            if (body.contains("unavailable") && body["unavailable"].is_boolean())
                unavailable_ = body["unavailable"].get<bool>();
            if (body.contains("watch_caps") && body["watch_caps"].is_boolean())
                watchCaps_ = body["watch_caps"].get<bool>();
        }
        changed_.notify_all();
        // Locked afresh for the reply, so the figures may already include a change from another
        // request.
        std::lock_guard lock(mutex_);
        sendJson(res, Json { { "generation", generation_ }, { "access_state", accessState_ } });
    });
    control.Post("/control/account", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = req.body.empty() ? Json::object() : parseBoundedJson(req.body);
        if (!body.is_object())
            return sendJson(res, Json { { "error", "body is not a JSON object" } }, 400);
        // Neither advances the generation nor notifies, so held polls stay asleep. Keys outside
        // the list are ignored.
        std::lock_guard lock(mutex_);
        for (const char* key : { "plan_id", "plan_name", "plan", "expires", "expired_at", "upload", "download", "total", "transfer_enable",
                 "u", "d", "balance" })
            if (body.contains(key))
                account_[key] = body[key];
        sendJson(res, Json { { "account", account_ } });
    });
    control.Delete("/control/entitlement", [this](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            reset();
        }
        // Held polls check again but usually keep waiting, since only one with after_generation 0
        // is behind generation 1.
        changed_.notify_all();
        sendJson(res, Json { { "ok", true } });
    });
}

void EntitlementOperations::stop()
{
    {
        // Setting the flag under the mutex prevents a lost wakeup: a poll that has tested its
        // condition but is not yet asleep would otherwise miss the notification and sit out its
        // full wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

} // namespace devservice
