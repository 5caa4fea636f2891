#include "devservice/order_operations.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace devservice {

namespace {

constexpr const char* kQuery = "/api/v3/client/query";

struct OrderBook {
    std::mutex mutex;
    std::map<std::string, std::vector<Json>> byAccount;
    int64_t next = 1;
};

Json seededOrder(int64_t now)
{
    return Json { { "trade_no", "D000000000001" }, { "total_amount", 1500 }, { "status", 3 }, { "created_at", now - 7 * 86400 },
        { "paid_at", now - 7 * 86400 + 60 }, { "plan", { { "name", "Demo" } } }, { "plan_id", 1 }, { "period", "month_price" },
        { "type", 1 } };
}

} // namespace

void OrderOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    auto book = std::make_shared<OrderBook>();
    registry.add("plan.order", Operation { { kQuery }, true, sessions.guarded([book](OperationContext& ctx, const DevSession& s) {
                                              if (!ctx.params.contains("plan_id") || !ctx.params["plan_id"].is_number_integer()
                                                  || !ctx.params.contains("period") || !ctx.params["period"].is_string())
                                                  return OperationResult { 4001, "plan_id and period required", Json() };
                                              std::lock_guard lock(book->mutex);
                                              std::string tradeNo = "D" + std::to_string(1000000000000 + book->next++);
                                              Json order = { { "trade_no", tradeNo }, { "total_amount", 1500 }, { "status", 0 },
                                                  { "created_at", ctx.state.now() }, { "plan", { { "name", "Demo" } } },
                                                  { "plan_id", ctx.params["plan_id"] }, { "period", ctx.params["period"] }, { "type", 1 } };
                                              book->byAccount[s.accountId].push_back(order);
                                              return OperationResult { 0, "ok", Json { { "trade_no", tradeNo } } };
                                          }) });
    registry.add("order.list", Operation { { kQuery }, true, sessions.guarded([book](OperationContext& ctx, const DevSession& s) {
                                              std::lock_guard lock(book->mutex);
                                              Json items = Json::array({ seededOrder(ctx.state.now()) });
                                              for (const Json& o : book->byAccount[s.accountId])
                                                  items.push_back(o);
                                              return OperationResult { 0, "ok", Json { { "items", items }, { "total", items.size() } } };
                                          }) });
}

} // namespace devservice
