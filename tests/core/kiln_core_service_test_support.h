#pragma once

// A core service over devcore (or over unloaded bindings) with fake ports, a fake memory
// reading and the process's debug-log session, in virtual time.

#include "tests/core/core_test_support.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/fake_core_ports.h"
#include "tests/support/fake_process_memory.h"

#include "app/core/kiln_core_service.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"

#include <functional>

class KilnCoreServiceTest : public VirtualTimeTest {
protected:
    enum class Core { loaded, loadable, absent };

    // Over devcore already loaded, devcore installed but not loaded yet, or no core.
    void makeService(Core mode = Core::loaded)
    {
        if (mode == Core::loaded) {
            bindings = core.loaded();
            ASSERT_TRUE(bindings);
        } else if (mode == Core::loadable) {
            bindings = core.bindings({ CoreInstall::digestOf(core.install(QStringLiteral(ZYNCORE_PATH))) });
        } else {
            bindings = core.bindings({});
        }
        KilnCoreNeighbours n;
        n.bindings = bindings.get();
        n.settings = nullptr;
        n.secureLogger = &SecureLogger::instance();
        n.memory = &memory;
        n.paths = { core.executableDir(), core.appDataDir(), core.appDataDir() + QStringLiteral("/cwd"),
            core.appDataDir() + QStringLiteral("/tmp") };
        ports.installInto(n);
        service = std::make_unique<KilnCoreService>(n, nullptr);
    }

    bool initialize()
    {
        Future<bool> f = service->ensureInitialized();
        return waitUntilReady(f) && !f.hasError() && f.result();
    }

    // A core-log pass still out when the test ends is answered while the service lives, so
    // no suspended wait outlives the test.
    void TearDown() override
    {
        if (service)
            processEventsUntil([this] { return !service->logBridge().passInFlight(); });
    }

public:
    // Delivers real events (workers, sockets) until done() holds or 10 s pass.
    static bool waitFor(const std::function<bool()>& done, int limitMs = 10000) { return processEventsUntil(done, limitMs); }

protected:
    CoreInstall core;
    AppLogCapture log;
    FakeCorePorts ports;
    FakeProcessMemory memory;
    std::unique_ptr<KilnFfiBindings> bindings;
    std::unique_ptr<KilnCoreService> service;
};
