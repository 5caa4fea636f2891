#pragma once

// The system-proxy restore stage of the start-up prerequisites: runs the stale-proxy sweep
// between its two tracer marks and turns a failure into a start-up issue, so start-up goes
// on either way.
//
// Threads: main thread.

#include "app/system_net/system_route.h"

#include <qcoro/qcorotask.h>

#include <functional>

struct SystemProxyRestoreStageHooks {
    // A named mark on the start-up tracer.
    std::function<void(const QString& mark)> mark;
    // A non-fatal start-up issue: its text and code.
    std::function<void(const QString& message, const QString& code)> reportIssue;
};

// True when a backup was restored, false when none was found or the sweep failed.
QCoro::Task<bool> runSystemProxyRestoreStage(SystemRoute& route, SystemProxyRestoreStageHooks hooks);
