#pragma once

// Sends one journal request to a worker of its own and waits for its one reply, at most a bounded
// time: a worker that hangs (a stuck file system, a lock never freed) is abandoned and the
// operation fails with EgressJournalStateError, so the egress queue behind it moves on.
//
// Threads: main thread.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <functional>
#include <optional>

class EgressJournalClient {
public:
    // Starts a worker for the request; its Future gives the worker's reply, nullopt when the
    // worker ended without one, or fails when the worker threw.
    using WorkerLauncher = std::function<Future<std::optional<Json>>(const Json& request)>;

    // The longest wait for a worker's reply: above the lock's 3 s and the rename's retries.
    static constexpr Duration kReplyLimit { 15000 };

    // No launcher: a real worker thread running egressJournalWorkerMain. No clock: the process clock.
    explicit EgressJournalClient(WorkerLauncher launcher = {}, Clock* clock = nullptr, Duration replyLimit = kReplyLimit);

    static EgressJournalClient& instance();

    // The reply's "result"; fails with EgressJournalFormatError, EgressJournalStateError or
    // EgressJournalFileSystemError as the reply says, and with EgressJournalStateError when the
    // worker exits, throws, answers nonsense or does not answer within the limit.
    Future<Json> request(const Json& request) const;

private:
    WorkerLauncher m_launcher;
    Clock* m_clock;
    Duration m_replyLimit;
};
