#pragma once

#include <QDateTime>

#include <optional>

// A summary of the last run of encrypted-request failover that failed, for the user-visible
// error text (which uses it while it is younger than 60 s). Replaced by every failed run; a
// success leaves it. Main thread.
struct LastMiddlewareFailure {
    int candidates = 0;
    int dnsFailures = 0;
    int transportFailures = 0;
    QDateTime at;

    static std::optional<LastMiddlewareFailure>& current();
};
