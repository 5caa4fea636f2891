#pragma once

// "user.routing_rules" as tests script it: each query takes the next reply (or failure),
// optionally held until the test releases it; the parameters of every query are kept.

#include "app/routing/rules/routing_rules_api.h"
#include "app/runtime/future.h"

#include <QList>

#include <deque>
#include <exception>
#include <variant>

class FakeRoutingRulesApi : public RoutingRulesApi {
public:
    QCoro::Task<Json> queryRoutingRules(Json params) override
    {
        queries.append(params);
        if (hold) {
            Completer<void> gate;
            held.push_back(gate);
            co_await gate.future();
        }
        if (replies.empty())
            throw std::runtime_error("no scripted routing rules reply");
        auto next = replies.front();
        replies.pop_front();
        if (std::holds_alternative<std::exception_ptr>(next))
            std::rethrow_exception(std::get<std::exception_ptr>(next));
        co_return std::get<Json>(next);
    }
    // A copy on purpose: g++ 12 moves from a member named in co_return.
    QCoro::Task<std::optional<QString>> sessionToken() override { co_return std::optional<QString>(token); }

    void reply(Json data) { replies.push_back(std::move(data)); }
    template <typename E> void fail(E error) { replies.push_back(std::make_exception_ptr(std::move(error))); }
    // Lets the oldest held query go on.
    void release()
    {
        if (held.empty())
            return;
        Completer<void> gate = held.front();
        held.pop_front();
        gate.complete();
    }

    std::optional<QString> token = QStringLiteral("session-token");
    bool hold = false;
    std::deque<std::variant<Json, std::exception_ptr>> replies;
    std::deque<Completer<void>> held;
    QList<Json> queries;
};
