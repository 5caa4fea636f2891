#pragma once

// The Windows build's platform objects that have no static system() of their own: each
// joins one interface of the application to the Windows layer (platform_win32). Compiled
// only in a Windows build of the application (win32_adapters.cmake lists the files).

#include "app/platform/windows_proxy_platform.h"
#include "app/startup/windows_version.h"
#include "runner/native_window.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <functional>
#include <memory>

// WindowsProxyPlatform over the Win32 calls.
std::unique_ptr<WindowsProxyPlatform> makeWin32WindowsProxyPlatform();

// SecureSocketContextProvider's RootLoader: the ROOT store's DER certificates. A store that
// does not open throws SystemCertStoreException; without crypt32 the list is empty (the
// context keeps the built-in roots, with no log line).
QList<QByteArray> loadWin32RootCertificates();

// detectWindowsVersion: the version text of RtlGetVersion and the product name, "cmd /c ver"
// when the text names no release.
WindowsVersionNumber detectWin32WindowsVersion();

// The runner's NativeWindow over a window handle (QWindow::winId()).
std::unique_ptr<NativeWindow> makeWin32NativeWindow(quintptr window);

// One instance per logon: the named mutex, and the hidden instance window through which a
// later start hands its links over and the power events arrive. The shape of the Linux
// SingleInstanceGuard.
class Win32SingleInstance {
public:
    enum class Outcome { OnlyInstance, Unguarded, Duplicate };
    enum class Activation { WindowActivated, NoWindow };

    explicit Win32SingleInstance(std::function<void(const QString& powerMethod)> power);
    ~Win32SingleInstance();

    Outcome acquire();
    // Only instance: opens the instance window; onActivate gets a later start's links and
    // answers whether a window was brought forward (bringWin32WindowForward).
    bool listen(std::function<bool(const QStringList& links)> onActivate);
    // Duplicate: hands the links to the running instance.
    Activation activateRunningInstance(const QStringList& links, int timeoutMs = 3000);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Shows, restores and raises a window, moving it into the primary work area when it is on no
// monitor.
void bringWin32WindowForward(quintptr window);
