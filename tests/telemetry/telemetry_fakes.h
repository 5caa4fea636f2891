#pragma once

// The service side of the telemetry as the event report service sees it: every call recorded,
// each answered by the next scripted outcome (accepted when none is left), or held until the
// test settles it.

#include "app/api/client_observation_error.h"
#include "app/runtime/app_error.h"
#include "app/runtime/future.h"
#include "app/telemetry/event_report_service.h"

#include <QList>
#include <QString>

#include <deque>

class FakeTelemetrySender {
public:
    enum class Outcome { accept, unreachable, permanentlyRejected, held };

    struct Call {
        QString op;
        Json body;
    };

    EventReportService::Sender sender()
    {
        EventReportService::Sender s;
        s.sendEvents = [this](Json body) { return send(QStringLiteral("events"), std::move(body)); };
        s.sendEvent = [this](Json body) { return send(QStringLiteral("event"), std::move(body)); };
        s.sendPreAuthEvent = [this](Json body) { return send(QStringLiteral("preauth"), std::move(body)); };
        return s;
    }

    QCoro::Task<Json> send(QString op, Json body)
    {
        calls.append({ op, body });
        Outcome next = always;
        if (!script.empty()) {
            next = script.front();
            script.pop_front();
        }
        if (next == Outcome::held) {
            Completer<Json> c;
            holds.push_back(c);
            co_return co_await c.future();
        }
        if (next == Outcome::unreachable)
            throw AppError(QStringLiteral("network"), QStringLiteral("service unreachable"));
        if (next == Outcome::permanentlyRejected)
            throw ClientObservationError(ClientObservationError::kPermanentlyRejected,
                QStringLiteral("client observation event batch was partially rejected"), 0, 1);
        co_return Json { { "acknowledged", true }, { "accepted", 1 }, { "rejected", 0 }, { "inserted", 1 } };
    }

    // Fails every send still held, and those sent after, so that no upload waits past the test.
    void releaseHolds()
    {
        always = Outcome::unreachable;
        script.clear();
        const auto held = std::move(holds);
        holds.clear();
        for (Completer<Json> c : held)
            c.failWith(AppError(QStringLiteral("network"), QStringLiteral("test over")));
    }

    int count(const char* op) const
    {
        int n = 0;
        for (const Call& c : calls)
            n += c.op == QLatin1String(op);
        return n;
    }
    QStringList eventIds(int call) const
    {
        QStringList ids;
        const Json& body = calls.at(call).body;
        if (body.contains("events"))
            for (const Json& e : body["events"])
                ids << toQString(e["event_id"].get<std::string>());
        else
            ids << toQString(body["event_id"].get<std::string>());
        return ids;
    }

    QList<Call> calls;
    std::deque<Outcome> script;
    Outcome always = Outcome::accept;
    std::deque<Completer<Json>> holds;
};
