#pragma once

// A query client that records every query and answers it from a script: a fixed answer or
// failure per operation, or a held completer the test settles.

#include "app/api/query_client.h"
#include "app/runtime/future.h"

#include <QMap>
#include <QSet>

#include <deque>

class FakeQueryClient final : public QueryClient {
public:
    FakeQueryClient()
        : QueryClient(Dependencies {})
    {
    }
    QCoro::Task<Json> query(QString op, Json params, OnMutationReply onMutationReply) override
    {
        calls.append({ op, params, bool(onMutationReply) });
        if (failures.contains(op))
            std::rethrow_exception(failures.value(op));
        if (held.contains(op)) {
            Completer<Json> c;
            pending[op].push_back(c);
            co_return co_await c.future();
        }
        co_return answers.value(op, Json::object());
    }
    void release(const QString& op, Json value)
    {
        Completer<Json> c = pending[op].front();
        pending[op].pop_front();
        c.complete(std::move(value));
    }
    struct Call {
        QString op;
        Json params;
        bool withReply;
    };
    QList<Call> calls;
    QMap<QString, Json> answers;
    QMap<QString, std::exception_ptr> failures;
    QSet<QString> held;
    QMap<QString, std::deque<Completer<Json>>> pending;
    int count(const char* op) const
    {
        int n = 0;
        for (const auto& c : calls)
            n += c.op == QLatin1String(op);
        return n;
    }
};
