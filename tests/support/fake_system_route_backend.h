#pragma once

// A system-route back-end for tests of what drives it: records every call, and can hold a
// call open until the test releases it, or fail it.

#include "app/platform/process_error.h"
#include "app/system_net/system_net_errors.h"
#include "app/system_net/system_route_backend.h"

#include <QStringList>

#include <deque>

class FakeSystemRouteBackend final : public SystemRouteBackend {
public:
    QCoro::Task<void> enable(OwnedPorts ports) override { co_await step(QStringLiteral("enable ") + QString::number(ports.http)); }
    QCoro::Task<void> disable(OwnedPorts ports) override { co_await step(QStringLiteral("disable ") + QString::number(ports.http)); }
    QCoro::Task<SystemProxyObservation> check(OwnedPorts) override
    {
        co_await step(QStringLiteral("check"));
        co_return observation;
    }
    QCoro::Task<bool> recoverStoredState(OwnedPorts) override
    {
        co_await step(QStringLiteral("recover"));
        co_return recovered;
    }

    // Calls started, in order ("enable 21081", "disable 21081", "check", "recover").
    QStringList calls;
    // Calls that ended.
    QStringList finished;
    // While set, each call waits until release() (in call order).
    bool hold = false;
    // The next call fails with this message.
    QString failNext;
    SystemProxyObservation observation = SystemProxyObservation::healthy;
    bool recovered = false;

    void release()
    {
        if (m_held.empty())
            return;
        Completer<void> next = m_held.front();
        m_held.pop_front();
        next.complete();
    }
    int held() const { return static_cast<int>(m_held.size()); }

private:
    QCoro::Task<void> step(QString call)
    {
        calls << call;
        const QString failure = std::exchange(failNext, QString());
        if (hold) {
            Completer<void> gate;
            m_held.push_back(gate);
            co_await gate.future();
        }
        finished << call;
        if (!failure.isEmpty())
            throw SystemNetStateError(failure);
    }

    std::deque<Completer<void>> m_held;
};
