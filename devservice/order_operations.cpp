#include "devservice/order_operations.h"
#include "devservice/operation_helpers.h"

#include "devservice/entitlement_operations.h"
#include "devservice/exchange.h"
#include "devservice/wire_format.h"

#include <algorithm>
#include <cmath>

namespace devservice {

namespace {

struct Period {
    const char* key;
    int64_t days; // 0: no end
};

constexpr Period kPeriods[] = {
    { "month_price", 30 }, { "quarter_price", 90 }, { "half_year_price", 180 }, { "year_price", 365 }, { "two_year_price", 730 },
    { "three_year_price", 1095 }, { "onetime_price", 0 }, { "reset_price", -1 }, // a traffic reset keeps the period
};

const Period* periodOf(const std::string& key)
{
    for (const Period& p : kPeriods)
        if (key == p.key)
            return &p;
    return nullptr;
}

Json seededOrder(int64_t now)
{
    return Json { { "trade_no", "D000000000001" }, { "total_amount", 1500 }, { "status", 3 }, { "created_at", now - 7 * 86400 },
        { "paid_at", now - 7 * 86400 + 60 }, { "plan", { { "name", "Demo" }, { "id", 1 } } }, { "plan_id", 1 }, { "period", "month_price" },
        { "type", 1 } };
}

Json methods()
{
    return Json::array(
        { Json { { "id", 1 }, { "name", "Demo Card" }, { "icon", "" } }, Json { { "id", "wallet" }, { "name", "Demo Wallet" } } });
}

bool knownMethod(const Json& mid)
{
    for (const Json& m : methods())
        if (m["id"] == mid)
            return true;
    return false;
}

// The panel's coupons: type 1 takes a fixed amount in cents off, type 2 a percentage; no plan
// limit (null) means every plan.
struct Coupon {
    const char* code;
    int type;
    int64_t value;
};

constexpr Coupon kCoupons[] = { { "DEMO10", 2, 10 } };

const Coupon* couponNamed(const std::string& code)
{
    for (const Coupon& c : kCoupons)
        if (code == c.code)
            return &c;
    return nullptr;
}

int64_t discounted(const Coupon& coupon, int64_t total)
{
    const int64_t off = coupon.type == 1 ? coupon.value : total * coupon.value / 100;
    return std::max<int64_t>(0, total - off);
}

Json couponRecord(const Coupon& coupon, int64_t now)
{
    return Json { { "id", 1 }, { "name", std::string(coupon.code) + " demo coupon" }, { "code", coupon.code }, { "type", coupon.type },
        { "value", coupon.value }, { "limit_plan_ids", nullptr }, { "limit_period", nullptr }, { "limit_use", nullptr },
        { "started_at", now - 86400 }, { "ended_at", now + 365 * 86400 } };
}

const Json* planById(const Json& plans, const Json& id)
{
    for (const Json& p : plans)
        if (p["id"] == id)
            return &p;
    return nullptr;
}

// The plan's price of a period in cents; -1 when the plan does not sell it.
int64_t priceOf(const Json& plan, const std::string& period)
{
    static const std::map<std::string, std::string> aliases = { { "month_price", "month" }, { "quarter_price", "quarter" },
        { "half_year_price", "half_year" }, { "year_price", "year" }, { "two_year_price", "two_year" },
        { "three_year_price", "three_year" }, { "onetime_price", "onetime" }, { "reset_price", "reset" } };
    for (const std::string& key : { period, aliases.count(period) ? aliases.at(period) : period })
        if (plan.contains(key) && plan[key].is_number_integer())
            return plan[key].get<int64_t>();
    return -1;
}

int64_t transferGb(const Json& plan)
{
    for (const char* key : { "transfer_enable", "transfer" })
        if (plan.contains(key) && plan[key].is_number_integer())
            return plan[key].get<int64_t>();
    return 0;
}

} // namespace

Json OrderOperations::plans()
{
    return Json::array({
        Json { { "id", 1 }, { "name", "Demo" }, { "transfer_enable", 100 }, { "month_price", 1500 }, { "year_price", 15000 },
            { "reset_price", 500 }, { "content", "Fast<br/>Stable;Streaming ready" }, { "device_limit", 3 } },
        Json { { "id", 2 }, { "name", "Pro" }, { "transfer", 500 }, { "month", 3000 }, { "quarter", 8500 }, { "connector", 5 },
            { "speed_limit", 1000 }, { "content", Json::array({ Json { { "name", "Priority routes" } } }) } },
    });
}

OrderOperations::OrderOperations(ServiceState& state, EntitlementOperations& account, std::string payOrigin)
    : state_(state)
    , account_(account)
    , payOrigin_(std::move(payOrigin))
{
}

OrderOperations::Order* OrderOperations::find(const std::string& account, const std::string& tradeNo)
{
    for (Order& o : orders_)
        if (o.account == account && o.record["trade_no"] == tradeNo)
            return &o;
    return nullptr;
}

void OrderOperations::settlePaid(Order& order)
{
    Json& record = order.record;
    record["status"] = 3;
    const int64_t now = state_.now();
    record["paid_at"] = now;
    const Json all = plans();
    const Json* plan = planById(all, record["plan_id"]);
    if (!plan)
        return;
    const Period* period = periodOf(record["period"].get<std::string>());
    Json figures = { { "u", 0 }, { "d", 0 }, { "upload", 0 }, { "download", 0 } };
    if (period && period->days >= 0) {
        figures["plan_id"] = (*plan)["id"];
        figures["plan_name"] = (*plan)["name"];
        figures["plan"] = (*plan)["name"];
        figures["transfer_enable"] = transferGb(*plan) * (int64_t(1) << 30);
        figures["total"] = figures["transfer_enable"];
        figures["expired_at"] = period->days == 0 ? int64_t(0) : now + period->days * 86400;
        figures["expires"] = figures["expired_at"];
    }
    account_.updateAccount(figures, true);
}

OperationResult OrderOperations::placeOrder(OperationContext& ctx, const std::string& account)
{
    // "plan_id" is the older panels' name of "pid".
    Json p = ctx.params;
    if (!p.contains("pid") && p.contains("plan_id"))
        p["pid"] = p["plan_id"];
    if (!p.contains("pid") || !p["pid"].is_number_integer() || !p.contains("period") || !p["period"].is_string())
        return OperationResult { 4001, "pid and period required", Json() };
    const std::string operationId = p.value("operation_id", "");
    int64_t delayMs = 0;
    bool uncertain = false;
    Json reply;
    {
        std::lock_guard lock(mutex_);
        Order* order = nullptr;
        if (!operationId.empty()) {
            for (Order& o : orders_)
                if (o.account == account && o.operationId == operationId)
                    order = &o;
        }
        if (!order) {
            const Json all = plans();
            const Json* plan = planById(all, p["pid"]);
            if (!plan)
                return OperationResult { 4001, "no such plan", Json() };
            int64_t total = priceOf(*plan, p["period"].get<std::string>());
            if (total < 0 || (total == 0 && p["period"] != "reset_price"))
                return OperationResult { 4001, "the plan is not sold for this period", Json() };
            const std::string coupon = p.value("coupon", "");
            if (!coupon.empty()) {
                const Coupon* known = couponNamed(coupon);
                if (!known)
                    return OperationResult { 4003, "coupon not valid", Json() };
                total = discounted(*known, total);
            }
            const std::string tradeNo = "D" + std::to_string(1000000000000 + next_++);
            orders_.push_back(Order { account, operationId,
                Json { { "trade_no", tradeNo }, { "total_amount", total }, { "status", 0 }, { "created_at", ctx.state.now() },
                    { "plan", { { "name", (*plan)["name"] }, { "id", (*plan)["id"] } } }, { "plan_id", (*plan)["id"] },
                    { "period", p["period"] }, { "type", 1 }, { "coupon", coupon } } });
            order = &orders_.back();
        }
        const Json& record = order->record;
        const int64_t total = record["total_amount"].get<int64_t>();
        const int64_t balance = account_.balanceCents();
        reply = Json { { "oid", record["trade_no"] }, { "trade_no", record["trade_no"] }, { "paid", record["status"] == 3 },
            { "need_recharge", balance < total }, { "full_price", double(total) / 100.0 }, { "balance", double(balance) / 100.0 },
            { "recharge_amount", double(std::max<int64_t>(0, total - balance)) / 100.0 }, { "methods", methods() } };
        if (uncertainReplies_ > 0) {
            --uncertainReplies_;
            uncertain = true;
        }
        delayMs = std::exchange(replyDelayMs_, 0);
    }
    if (delayMs > 0)
        ctx.state.interruptibleDelay(delayMs);
    if (uncertain)
        return OperationResult { 5001, "operation outcome unknown, do not submit again", Json() };
    return OperationResult { 0, "ok", reply };
}

OperationResult OrderOperations::pay(OperationContext& ctx, const std::string& account)
{
    const Json& p = ctx.params;
    if (!p.contains("oid") || !p["oid"].is_string() || !p.contains("mid"))
        return OperationResult { 4001, "oid and mid required", Json() };
    std::lock_guard lock(mutex_);
    Order* order = find(account, p["oid"].get<std::string>());
    if (!order)
        return OperationResult { 4040, "order not found", Json() };
    if (order->record["status"] != 0)
        return OperationResult { 4041, "the order does not await payment", Json() };
    if (p["mid"] == -1) {
        const int64_t total = order->record["total_amount"].get<int64_t>();
        const int64_t balance = account_.balanceCents();
        if (balance < total)
            return OperationResult { 4002, "insufficient balance", Json() };
        account_.updateAccount(Json { { "balance", balance - total } }, false);
        settlePaid(*order);
        return OperationResult { 0, "ok", Json { { "url", "" } } };
    }
    if (!knownMethod(p["mid"]))
        return OperationResult { 4001, "unknown payment method", Json() };
    const std::string mid = p["mid"].is_string() ? p["mid"].get<std::string>() : p["mid"].dump();
    return OperationResult { 0, "ok",
        Json { { "url", payOrigin_ + "/pay/" + order->record["trade_no"].get<std::string>() + "?mid=" + mid } } };
}

void OrderOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    registry.add("plan.list", Operation { { kQuery }, true, sessions.guarded([](OperationContext&, const DevSession&) {
                                             return OperationResult { 0, "ok", Json { { "items", plans() } } };
                                         }) });
    registry.add("plan.order", Operation { { kQuery }, true, sessions.guarded([this](OperationContext& ctx, const DevSession& s) {
                                              return placeOrder(ctx, s.accountId);
                                          }) });
    registry.add("order.list", Operation { { kQuery }, true, sessions.guarded([this](OperationContext& ctx, const DevSession& s) {
                                              std::lock_guard lock(mutex_);
                                              // Newest first, as a panel lists them; the seeded order is the oldest.
                                              Json items = Json::array();
                                              for (auto it = orders_.rbegin(); it != orders_.rend(); ++it)
                                                  if (it->account == s.accountId)
                                                      items.push_back(it->record);
                                              items.push_back(seededOrder(ctx.state.now()));
                                              return OperationResult { 0, "ok", Json { { "items", items }, { "total", items.size() } } };
                                          }) });
    registry.add("order.detail", Operation { { kQuery }, true, sessions.guarded([this](OperationContext& ctx, const DevSession& s) {
                                                if (!ctx.params.contains("oid") || !ctx.params["oid"].is_string())
                                                    return OperationResult { 4001, "oid required", Json() };
                                                std::lock_guard lock(mutex_);
                                                if (ctx.params["oid"] == "D000000000001")
                                                    return OperationResult { 0, "ok", Json { { "order", seededOrder(ctx.state.now()) } } };
                                                Order* order = find(s.accountId, ctx.params["oid"].get<std::string>());
                                                if (!order)
                                                    return OperationResult { 4040, "order not found", Json() };
                                                return OperationResult { 0, "ok", Json { { "order", order->record } } };
                                            }) });
    registry.add("order.cancel", Operation { { kQuery }, true, sessions.guarded([this](OperationContext& ctx, const DevSession& s) {
                                                if (!ctx.params.contains("oid") || !ctx.params["oid"].is_string())
                                                    return OperationResult { 4001, "oid required", Json() };
                                                std::lock_guard lock(mutex_);
                                                Order* order = find(s.accountId, ctx.params["oid"].get<std::string>());
                                                if (!order)
                                                    return OperationResult { 4040, "order not found", Json() };
                                                if (order->record["status"] != 0)
                                                    return OperationResult { 4041, "the order does not await payment", Json() };
                                                order->record["status"] = 2;
                                                return OperationResult { 0, "ok", Json::object() };
                                            }) });
    registry.add("pay.methods", Operation { { kQuery }, true, sessions.guarded([](OperationContext&, const DevSession&) {
                                               return OperationResult { 0, "ok", Json { { "items", methods() } } };
                                           }) });
    registry.add("plan.pay", Operation { { kQuery }, true, sessions.guarded([this](OperationContext& ctx, const DevSession& s) {
                                            return pay(ctx, s.accountId);
                                        }) });
    // As a panel checks a coupon before the order: for a plan it sells, answered with the
    // coupon's record; the order applies it again.
    registry.add("coupon.check",
        Operation { { kQuery }, true, sessions.guarded([](OperationContext& ctx, const DevSession&) {
                       const Json& p = ctx.params;
                       if (!p.contains("code") || !p["code"].is_string() || !p.contains("pid") || !p["pid"].is_number_integer())
                           return OperationResult { 4001, "code and pid required", Json() };
                       const Json all = plans();
                       if (!planById(all, p["pid"]))
                           return OperationResult { 4001, "no such plan", Json() };
                       const Coupon* coupon = couponNamed(p["code"].get<std::string>());
                       if (!coupon)
                           return OperationResult { 4003, "coupon not valid", Json() };
                       return OperationResult { 0, "ok", couponRecord(*coupon, ctx.state.now()) };
                   }) });
}

void OrderOperations::installRoutes(httplib::Server& api)
{
    api.Get(R"(/pay/([A-Za-z0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        bool known = false;
        for (const Order& o : orders_)
            known |= o.record["trade_no"] == req.matches[1].str();
        if (!known) {
            res.status = 404;
            return;
        }
        res.set_content("<!doctype html><title>Payment</title><p>Order " + req.matches[1].str() + " awaits payment.</p>", "text/html");
    });
}

void OrderOperations::installControl(httplib::Server& control)
{
    control.Get("/control/orders", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        Json items = Json::array();
        for (const Order& o : orders_) {
            Json entry = o.record;
            entry["account"] = o.account;
            entry["operation_id"] = o.operationId;
            items.push_back(entry);
        }
        sendJson(res, Json { { "orders", items } });
    });
    for (const char* action : { "paid", "cancel" }) {
        const bool paid = std::string(action) == "paid";
        control.Post(std::string("/control/orders/") + action, [this, paid](const httplib::Request& req, httplib::Response& res) {
            const Json body = req.body.empty() ? Json::object() : parseBoundedJson(req.body);
            if (!body.is_object() || !body.contains("trade_no") || !body["trade_no"].is_string())
                return sendJson(res, Json { { "error", "trade_no required" } }, 400);
            std::lock_guard lock(mutex_);
            for (Order& o : orders_) {
                if (o.record["trade_no"] != body["trade_no"])
                    continue;
                if (o.record["status"] != 0)
                    return sendJson(res, Json { { "error", "the order does not await payment" } }, 409);
                if (paid)
                    settlePaid(o);
                else
                    o.record["status"] = 2;
                return sendJson(res, Json { { "order", o.record } });
            }
            sendJson(res, Json { { "error", "no such order" } }, 404);
        });
    }
    control.Post("/control/orders/plan_order", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = req.body.empty() ? Json::object() : parseBoundedJson(req.body);
        if (!body.is_object())
            return sendJson(res, Json { { "error", "body is not a JSON object" } }, 400);
        std::lock_guard lock(mutex_);
        if (body.contains("uncertain") && body["uncertain"].is_number_integer())
            uncertainReplies_ = body["uncertain"].get<int>();
        if (body.contains("delay_ms") && body["delay_ms"].is_number_integer())
            replyDelayMs_ = body["delay_ms"].get<int64_t>();
        sendJson(res, Json { { "uncertain", uncertainReplies_ }, { "delay_ms", replyDelayMs_ } });
    });
    control.Delete("/control/orders", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        orders_.clear();
        uncertainReplies_ = 0;
        replyDelayMs_ = 0;
        sendJson(res, Json { { "ok", true } });
    });
}

} // namespace devservice
