#pragma once

#include "app/storage/secure/hardware_id_source.h"

#include <QList>

// A hardware identifier source a test scripts: each read answers the next queued reading
// (the last one repeats), at once or, with deferred set, when release() is called.
class FakeHardwareIdSource : public HardwareIdSource {
public:
    QList<HardwareIdRead> readings { { HardwareIdStatus::ok, QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4"),
        QStringLiteral("machine_id_ok") } };
    bool deferred = false;
    int reads = 0;

    QString via() const override { return QStringLiteral("machine_id"); }

    Future<HardwareIdRead> read() override
    {
        const HardwareIdRead next = readings.at(qMin<qsizetype>(reads, readings.size() - 1));
        ++reads;
        if (!deferred)
            return Future<HardwareIdRead>::ready(next);
        Completer<HardwareIdRead> answer;
        m_pending << [answer, next]() mutable { answer.complete(next); };
        return answer.future();
    }

    void release()
    {
        auto pending = std::move(m_pending);
        m_pending.clear();
        for (auto& settle : pending)
            settle();
    }

    static HardwareIdRead ok(const QString& id = QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4"))
    {
        return { HardwareIdStatus::ok, id, QStringLiteral("machine_id_ok") };
    }
    static HardwareIdRead absent() { return { HardwareIdStatus::absent, {}, QStringLiteral("machine_id_none") }; }
    static HardwareIdRead failed() { return { HardwareIdStatus::failed, {}, QStringLiteral("machine_id_load") }; }

private:
    QList<std::function<void()>> m_pending;
};
