#pragma once

#include "app/identity/device_queries.h"
#include "app/identity/device_service_error.h"
#include "app/runtime/future.h"

#include <QList>
#include <QMap>

#include <deque>
#include <exception>
#include <optional>

// The device operations, answered from a script per operation ("device.register",
// "device.heartbeat", "device.list", "device.remove"), each call recorded. An answer can hold
// until its gate opens, fail, or be accepted by the service (the acceptance runs) and then
// lost on the way back.
class FakeDeviceQueries : public DeviceQueries {
public:
    struct Answer {
        Json data = Json::object();
        std::exception_ptr error;
        bool lostAfterAccept = false;
        std::optional<Future<void>> gate;
    };
    struct Call {
        QString op;
        Json params;
    };

    QList<Call> calls;
    QMap<QString, std::deque<Answer>> script;
    // Used when an operation's script is empty.
    QMap<QString, Answer> fallback;

    void reply(const QString& op, Json data) { script[op].push_back(Answer { std::move(data), {}, false, {} }); }
    void fail(const QString& op, std::exception_ptr error) { script[op].push_back(Answer { Json::object(), error, false, {} }); }
    void fail(const QString& op, const DeviceServiceError& error) { fail(op, std::make_exception_ptr(error)); }
    void hold(const QString& op, Future<void> gate, Json data = Json::object())
    {
        script[op].push_back(Answer { std::move(data), {}, false, std::move(gate) });
    }
    void loseAfterAccept(const QString& op, Json data = Json::object()) { script[op].push_back(Answer { std::move(data), {}, true, {} }); }

    int count(const QString& op) const
    {
        int n = 0;
        for (const Call& call : calls)
            n += call.op == op ? 1 : 0;
        return n;
    }

    QCoro::Task<Json> registerDevice(Json params, Accepted accepted) override
    {
        return answer(QStringLiteral("device.register"), std::move(params), std::move(accepted));
    }
    QCoro::Task<Json> heartbeat(Json params) override { return answer(QStringLiteral("device.heartbeat"), std::move(params), {}); }
    QCoro::Task<Json> listDevices(Json params) override { return answer(QStringLiteral("device.list"), std::move(params), {}); }
    QCoro::Task<Json> removeDevice(Json params, Accepted accepted) override
    {
        return answer(QStringLiteral("device.remove"), std::move(params), std::move(accepted));
    }

private:
    QCoro::Task<Json> answer(QString op, Json params, Accepted accepted)
    {
        calls.append(Call { op, params });
        Answer next;
        if (!script[op].empty()) {
            next = std::move(script[op].front());
            script[op].pop_front();
        } else {
            next = fallback.value(op);
        }
        if (next.gate)
            co_await *next.gate;
        if (next.error)
            std::rethrow_exception(next.error);
        if (accepted) {
            QCoro::Task<void> acceptance = accepted(next.data);
            co_await std::move(acceptance);
        }
        if (next.lostAfterAccept)
            throw DeviceServiceError(QStringLiteral("reply lost"), 0, DeviceServiceError::Origin::unverified);
        co_return next.data;
    }
};
