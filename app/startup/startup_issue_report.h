#pragma once

// One start-up issue as a crash record carrying the start-up timeline, with the launch and the
// secure storage's key mode added so that the records of one launch can be read together.
// Every start-up step that reports goes through here.
//
// Threads: main thread.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QString>

#include <exception>
#include <functional>

class StartupTracer;

struct StartupIssueReport {
    QString code;
    QString message;
    // The reporter's own fields; they win over the context's.
    Json extra = Json::object();
    std::exception_ptr error;
    QString stack;
};

// {"launch_id": the secure storage's launch identifier, "storage_mode": the name of its key
// mode}; the empty map when reading either throws.
Json startupIssueContext();

// StartupTracer::reportIssue with context() merged into the extra fields, waited for at most
// 2 s (the record itself is not cancelled). Fails when the record failed or the 2 s passed;
// callers log that and go on. A throwing context only leaves its fields out.
Future<void> reportStartupIssue(
    StartupTracer& tracer, StartupIssueReport issue, const std::function<Json()>& context = startupIssueContext, Clock* clock = nullptr);
