#pragma once

// The core's TUN exports as a test scripts them: which groups are bound, the codes each
// call answers, and a record of every call.

#include "app/system_net/tun/tun_core_bindings.h"

#include <QList>

#include <deque>
#include <functional>

class FakeTunCoreBindings : public TunCoreBindings {
public:
    bool hasDesktopTun() const override { return desktopTun; }
    bool hasAsyncTunStart() const override { return asyncStart; }
    bool hasOutboundSwap() const override { return outboundSwap; }

    Future<int> startNativeTun(const QStringList& bypass) override
    {
        syncStarts << bypass;
        return syncStartAnswer;
    }
    std::optional<Json> probeTun() override { return probe; }
    qint64 startNativeTunAsync(const QStringList& bypass) override
    {
        asyncStarts << bypass;
        return asyncTask;
    }
    int nativeTunStartStatus(qint64) override
    {
        ++statusQueries;
        statusTimes << Clock::instance().monotonicNow();
        if (!statuses.empty()) {
            const int next = statuses.front();
            statuses.pop_front();
            return next;
        }
        return statusAfterScript;
    }
    void forgetNativeTunStart(qint64 task) override { forgotten << task; }
    std::optional<QString> lastError() override { return std::exchange(lastErrorText, std::nullopt); }
    Future<int> updateNativeTunBypass(const QStringList& addresses) override
    {
        bypassUpdates << addresses;
        if (!updateCodes.empty()) {
            const int code = updateCodes.front();
            updateCodes.pop_front();
            return Future<int>::ready(code);
        }
        return Future<int>::ready(updateCode);
    }
    int swapOutbound(const QString& json) override
    {
        swaps << json;
        if (!swapCodes.empty()) {
            const int code = swapCodes.front();
            swapCodes.pop_front();
            return code;
        }
        return 0;
    }
    bool supportsTransactionalEgress() override { return transactionalEgress; }
    std::optional<Json> queryRuntimeStatus() override { return runtimeStatus; }

    bool desktopTun = true;
    bool asyncStart = false;
    bool outboundSwap = true;
    bool transactionalEgress = false;
    Future<int> syncStartAnswer = Future<int>::ready(0);
    std::optional<Json> probe;
    qint64 asyncTask = 7;
    std::deque<int> statuses;
    int statusAfterScript = 1;
    std::optional<QString> lastErrorText;
    std::deque<int> updateCodes;
    int updateCode = 0;
    std::deque<int> swapCodes;
    std::optional<Json> runtimeStatus;

    QList<QStringList> syncStarts, asyncStarts, bypassUpdates;
    QList<qint64> forgotten;
    QStringList swaps;
    int statusQueries = 0;
    QList<Duration> statusTimes;
};
