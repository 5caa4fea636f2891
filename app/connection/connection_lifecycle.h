#pragma once

// The process-wide counters that let asynchronous connection work notice it went stale:
// sign-out, session rejection and the root shell open a teardown scope around stopping the
// tunnel; a connect, a crash recovery or a liveness probe started under an older generation,
// or while a scope is open, drops its result. Every user-initiated connect bumps the epoch,
// so connects still waiting for the lock give up.
//
// Threads: main thread.

class ConnectionLifecycle {
public:
    static ConnectionLifecycle& instance();

    int generation() const { return m_generation; }
    int activeTeardowns() const { return m_activeTeardowns; }
    int userConnectEpoch() const { return m_userConnectEpoch; }
    // No teardown scope is open and nothing changed since generation was taken.
    bool isCurrent(int generation) const { return m_activeTeardowns == 0 && m_generation == generation; }

    // Cancels work that recorded an older generation, without opening a scope.
    void advance() { ++m_generation; }
    void beginTeardown();
    // Throws a state error when no scope is open.
    void endTeardown();
    void noteUserConnect() { ++m_userConnectEpoch; }

private:
    int m_generation = 0;
    int m_activeTeardowns = 0;
    int m_userConnectEpoch = 0;
};
