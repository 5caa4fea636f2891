#pragma once

// A fence store over memory: one stored value, no backups, settlements recorded.

#include "app/plans/plan_order_fence.h"
#include "app/runtime/app_error.h"

#include <QList>
#include <QString>

struct FenceMemoryStorage {
    SecureReadResult stored;
    QList<std::pair<QString, qint64>> settled; // entry id, generation
    bool failSettle = false;
    qint64 now = 1'700'000'000'000;

    PlanOrderFence::Storage bind()
    {
        PlanOrderFence::Storage s;
        s.waitReady = [] { return Future<void>::ready(); };
        s.readProtected = [this](const QString&) { return Future<SecureReadResult>::ready(stored); };
        s.writeJson = [this](const QString&, const Json& object) {
            stored = SecureReadResult { SecureReadStatus::value, compactJsonText(object) };
            return Future<void>::ready();
        };
        s.remove = [this](const QString&) {
            stored = SecureReadResult {};
            return Future<void>::ready();
        };
        s.recoveryCandidates = [](const QString&) { return Future<QList<RecoveryCandidate>>::ready({}); };
        s.readSettledState = [](const QString&) { return Future<SettledState>::ready(SettledState {}); };
        s.backupProtectedValue = [](const QString&, const QString&) { return Future<bool>::ready(true); };
        s.reportDiagnostic = [](const QString&, const Json&) {};
        s.settleOwnerMergedValue = [this](const QString&, const QString& entry, qint64 generation) {
            if (failSettle)
                return Future<bool>::failed(
                    std::make_exception_ptr(AppError(QStringLiteral("state_error"), QStringLiteral("secure storage backup failed"))));
            settled.append({ entry, generation });
            return Future<bool>::ready(true);
        };
        s.nowMs = [this] { return now; };
        return s;
    }

    // The records of the stored document (an empty object without one).
    Json records() const
    {
        if (stored.status != SecureReadStatus::value || !stored.value)
            return Json::object();
        return parseJson(stored.value->toUtf8()).value_or(Json::object()).value("records", Json::object());
    }
};
