#pragma once

// Brings up the service API client at start-up: the global HTTP overrides and the own HTTP
// client (within 2 s), the tenant configuration through the public bootstrap (with its
// cold-start retries and the cached copy as fallback), then the encrypted request layer with
// the fast key fetch (within 8 s). Each step tolerates failure, so the client starts with
// what it has; the first encrypted request retries whatever did not come up.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <functional>

class ServiceClientStart {
public:
    static constexpr Duration overridesLimit = std::chrono::seconds(2);
    static constexpr Duration encryptedHttpLimit = std::chrono::seconds(8);
    static constexpr Duration deviceLimit = std::chrono::seconds(8);

    struct Steps {
        std::function<QCoro::Task<void>()> installOverrides;
        // Loads the device identifier (once secure storage is ready); the bootstrap's provider
        // API selection is made for it.
        std::function<QCoro::Task<void>()> initializeDevice;
        // Whether a configuration of the tenant is in force afterwards.
        std::function<QCoro::Task<bool>()> loadConfiguration;
        std::function<Future<void>()> initializeEncryptedHttp;
        std::function<void(const QString& phase, const QString& detail)> mark;
    };

    explicit ServiceClientStart(Steps steps, Clock& clock = Clock::instance());

    // The process's start, over the real services; runs once.
    static Future<void> runOnce();

    QCoro::Task<void> run();

private:
    Steps m_steps;
    Clock& m_clock;
};
