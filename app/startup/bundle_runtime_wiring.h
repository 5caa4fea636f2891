#pragma once

// What the start-up hands the bundle runtime: a kill-switch hook that drops the connection
// through the tunnel, and a provider that gives the core the session key as lower-case hex.
// The prerequisites install both and the post-first-frame work installs them again, each
// with its own console texts.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class StartupTracer;

using ConsoleLine = std::function<void(const QString& line)>;

struct BundleRuntimeHooks {
    std::function<void(std::function<Future<void>()> hook)> setKillSwitchDisconnectHook;
    std::function<void(std::function<Future<std::optional<QString>>()> provider)> setSessionKeyHexProvider;
    std::function<void()> refreshStatus;
    std::function<void()> startPeriodicPoll;
    // The tunnel's disconnect and the key manager's session key.
    std::function<Future<void>()> disconnectTunnel;
    std::function<Future<QByteArray>()> sessionKey;

    // Over the process's bundle runtime, tunnel and key manager.
    static BundleRuntimeHooks production();
};

// What the two installations write to the console besides their failures.
struct BundleHookLines {
    // The line for a session key that could not be had, from the error's text.
    std::function<QString(const QString& error)> keyUnavailable;
    // Written once each hook is set; none when empty.
    QString hookWired;
    QString providerWired;
};

// Sets the kill-switch hook (it waits for the tunnel's disconnect; a failure there becomes
// "[Main] kill-switch disconnect callback error: <error>") and the session-key provider (the
// key as lower-case hex, two digits a byte, or none after the keyUnavailable line), each in its
// own error handler, marking "bundle_runtime.kill_switch_hook.ready" and
// "bundle_runtime.session_key_provider.ready".
void installBundleRuntimeHooks(
    const BundleRuntimeHooks& bundles, StartupTracer& tracer, const ConsoleLine& console, const BundleHookLines& lines);
