#pragma once

// Where start-up issues and uncaught errors become crash records. The crash-report service
// installs itself here when it exists; until then each record is kept as one line of the
// encrypted error journal, so nothing reported at start-up is lost.
//
// Threads: main thread only.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QString>

#include <functional>

struct CrashRecordRequest {
    QString crashType;
    QString message;
    QString stack;
    // The breadcrumb trail, or the start-up timeline in its place; empty: the current trail.
    QString breadcrumbs;
    Json extra = Json::object();
};

class CrashRecordSink {
public:
    using Recorder = std::function<Future<void>(const CrashRecordRequest&)>;

    // Replaces the process's recorder (an empty one restores the journal); returns the old.
    static Recorder install(Recorder recorder);
    // Completes when the record is written; fails when the recorder fails.
    static Future<void> record(const CrashRecordRequest& request);
};
