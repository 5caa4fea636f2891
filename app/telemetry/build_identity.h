#pragma once

// The build's own identity as crash records state it.
//
// Threads: pure; any thread.

#include <QString>

class BuildIdentity {
public:
    static QString appVersion(); // "1.2.40"
    static QString buildNumber(); // "767"
    // Seven hex digits of the source revision the build was configured from; "" when unknown.
    static QString commit();
    // SHA-256 (lower-case hex) of the core library the build ships with; "" when none is pinned.
    static QString coreHash();
};
