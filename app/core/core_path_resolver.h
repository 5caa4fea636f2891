#pragma once

// The core's data directory made writable: the bundled data files are mirrored into a
// folder of the application-support directory, copying only what changed. Only the
// core's data files are mirrored; native libraries never are, so no library from a
// folder the user can write to ends up beside the data the core is told to use.
//
// Threads: the mirror's file work runs on a worker; the digest is read on the main thread.

#include "app/runtime/future.h"

#include <QString>

#include <optional>

class CorePathResolver {
public:
    // Mirrors sourceDir's data files (".dat", ".bin") into mirrorDir; the directory to give
    // the core. Fails with CoreStateError "bundled data dir missing: <dir>" or a file error.
    static Future<QString> mirrorDataDir(const QString& sourceDir, const QString& mirrorDir);

    // The lower-case hex SHA-256 of "rs.bin" as last mirrored, or none.
    static std::optional<QString> ruleSetDataDigest();

    struct MirrorOutcome {
        QString directory;
        int copied = 0;
        int skipped = 0;
        std::optional<QString> ruleSetDigest;
    };
    // The blocking body of mirrorDataDir.
    static MirrorOutcome mirrorBlocking(const QString& sourceDir, const QString& mirrorDir);
};
