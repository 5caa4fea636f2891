#pragma once

// The three entry points for errors nobody else caught: the top-level guard (errors of
// detached work and of the entry's own steps), the toolkit's framework hook (errors raised
// while building, laying out or painting) and its platform hook (errors escaping timers,
// sockets and queued calls). A transient network failure only becomes a network
// breadcrumb; anything else becomes an error breadcrumb and, unless the user turned crash
// reports off, a crash record. Nothing here ends the process or waits for the record.
//
// Threads: main thread only.

#include "app/startup/crash_record_sink.h"

#include <QString>

class PreferencesStore;

#include <exception>
#include <functional>
#include <optional>

// A transient network failure (the rules live beside the implementation).
bool isTransientError(const std::exception_ptr& error);

// The text cut to limit UTF-16 units with "…" (one unit less when the cut would split a
// surrogate pair); unchanged when limit <= 0 or the text fits.
QString clipText(const QString& text, int limit);
// clipText of the error's text form, limit 160.
QString errorSummary(const std::exception_ptr& error);

class StartupErrorGuard {
public:
    struct Neighbours {
        std::function<void(const QString& message)> networkBreadcrumb; // default: Breadcrumbs::recordNetwork
        std::function<void(const QString& message)> errorBreadcrumb; // default: Breadcrumbs::recordError
        std::function<bool()> crashReportsAllowed; // default: "settings_crash_report" read anew
        std::function<Future<void>(const CrashRecordRequest&)> recordCrash; // default: CrashRecordSink
        std::function<void(const QString& line)> console; // default: consolePrint
    };

    StartupErrorGuard();
    explicit StartupErrorGuard(Neighbours neighbours);
    static StartupErrorGuard& instance();

    // "settings_crash_report": absent or true allows crash records; only a stored false (or
    // no preferences at all: true) decides otherwise. Throws for a value of another type.
    static bool crashReportsAllowedIn(const PreferencesStore* store);

    void onGuardError(const std::exception_ptr& error, const QString& stack = {});
    void onToolkitError(const std::exception_ptr& error, const std::optional<QString>& stack = std::nullopt);
    // Always true: the error counts as handled.
    bool onPlatformError(const std::exception_ptr& error, const QString& stack = {});

    // From here on, errors of event delivery reach the two toolkit hooks; before, only the
    // top-level guard.
    void installToolkitHooks() { m_toolkitHooks = true; }
    bool toolkitHooksInstalled() const { return m_toolkitHooks; }
    // An error escaping the delivery of an event: building, laying out or painting
    // (frameworkEvent) goes to onToolkitError, the rest to onPlatformError.
    void onEventError(const std::exception_ptr& error, bool frameworkEvent);

private:
    void startRecord(const QString& crashType, const QString& message, const QString& stack);

    Neighbours m_neighbours;
    bool m_toolkitHooks = false;
};
