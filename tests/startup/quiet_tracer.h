#pragma once

// A start-up tracer on the test's virtual clock whose crash records, breadcrumbs and log
// lines go nowhere, for tests that only read its timeline.

#include "app/runtime/virtual_clock.h"
#include "app/startup/startup_tracer.h"

#include <memory>

inline std::unique_ptr<StartupTracer> quietTracer(VirtualClock& clock)
{
    StartupTracer::Neighbours n;
    n.clock = &clock;
    n.recordCrash = [](const CrashRecordRequest&) { return Future<void>::ready(); };
    n.breadcrumb = [](const QString&) {};
    n.log = [](const QString&) {};
    return std::make_unique<StartupTracer>(std::move(n));
}
