#pragma once

// The Windows proxy code over the emulated host: registry, WinInet, dial-up entries,
// reg.exe and PowerShell, with inline workers and virtual time.

#include "app/system_net/system_command_runner.h"
#include "app/system_net/windows_proxy/windows_proxy_access.h"
#include "tests/support/drive.h"
#include "tests/support/emulated_windows_programs.h"
#include "tests/support/emulated_windows_proxy_host.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_process_launcher.h"
#include "tests/support/fixtures.h"
#include "tests/support/inline_worker_executor.h"

class WindowsProxyFixture : public VirtualTimeTest {
protected:
    template <typename T> T run(QCoro::Task<T> task) { return drive(clock(), std::move(task)); }
    template <typename T> T run(Future<T> future) { return drive(clock(), std::move(future)); }

    // The error a task ends with, as its text form; empty when it succeeds.
    template <typename T> QString failureOf(QCoro::Task<T> task)
    {
        Future<T> future = toFuture(std::move(task));
        EXPECT_TRUE(driveUntilReady(clock(), future));
        return future.hasError() ? errorText(future.error()) : QString();
    }
    static QString errorText(const std::exception_ptr& error);

    // The LAN as a user might have it before connecting.
    static WindowsProxySettings lanDirect(const QString& bypass = {})
    {
        WindowsProxySettings s;
        s.flags = WindowsProxySettings::kDirect;
        s.bypass = bypass;
        return s;
    }

    EmulatedWindowsProxyHost host;
    FakeProcessLauncher launcher;
    EmulatedWindowsPrograms programs { host, launcher };
    SystemCommandRunner commands { launcher };
    InlineWorkerExecutor workers;
    WindowsProxyAccess access { host, commands, workers };
    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
};
