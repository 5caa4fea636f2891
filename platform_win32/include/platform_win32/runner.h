#pragma once

// The runner's Windows calls: one instance per logon (a named mutex), the hidden instance
// window through which a later start hands its deep links over (WM_COPYDATA) and through
// which sleep and wake arrive (WM_POWERBROADCAST), finding and bringing forward the running
// instance, and the main window's geometry and monitors in physical pixels.
//
// Threads: the window functions run on the thread that owns the window (the main thread,
// whose event loop pumps its messages); the mutex on any.

#include "platform_win32/common.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace win32 {

inline constexpr char16_t kRunnerWindowClass[] = u"DESKTOP_RUNNER_WIN32_WINDOW";
inline constexpr char16_t kRunnerWindowTitle[] = u"velmora";
inline constexpr char16_t kSingleInstanceMutex[] = u"Local\\Brammoric_SingleInstance_velmora";
// dwData of the hand-over's COPYDATASTRUCT; the payload is the links in UTF-8, one per line.
inline constexpr std::uintptr_t kHandOverTag = 0x564C4D31;

class SingleInstanceMutex {
public:
    enum class Outcome { onlyInstance, unguarded, duplicate };
    struct Options {
        std::u16string name = kSingleInstanceMutex;
        int retries = 30;
        int retryDelayMs = 100;
        std::function<void(int ms)> sleep; // a real Sleep when empty
    };

    explicit SingleInstanceMutex(Options options);
    // The handle of an only instance stays open until the object goes (the process's end).
    ~SingleInstanceMutex();
    SingleInstanceMutex(const SingleInstanceMutex&) = delete;
    SingleInstanceMutex& operator=(const SingleInstanceMutex&) = delete;

    // CreateMutexW(no attributes, not owned, name): ERROR_ALREADY_EXISTS closes the handle
    // and retries (the first at once, the others after the delay); no handle goes on without
    // a guard.
    Outcome acquire();
    int attempts() const { return m_attempts; }

private:
    Options m_options;
    Handle m_handle = 0;
    int m_attempts = 0;
};

// The hidden top-level window of an only instance, of class DESKTOP_RUNNER_WIN32_WINDOW and
// titled "velmora", so that a later start finds it (FindWindowW, EnumWindows) and a power
// broadcast reaches it. It never shows itself. WM_COPYDATA passes its message filter
// (ChangeWindowMessageFilterEx), so an elevated instance still hears an unelevated start.
class InstanceWindow {
public:
    // Links handed over by a later start; answers whether a window was brought forward.
    using HandOver = std::function<bool(const std::vector<std::string>& links)>;
    // "systemWillSleep" or "systemDidWake".
    using Power = std::function<void(const std::string& method)>;

    // Creates the window on the calling thread; none when the class or window cannot be made.
    static std::unique_ptr<InstanceWindow> create(HandOver handOver, Power power);
    ~InstanceWindow();
    InstanceWindow(const InstanceWindow&) = delete;
    InstanceWindow& operator=(const InstanceWindow&) = delete;

    Handle handle() const { return m_window; }

    // Message handling, reachable for the window procedure.
    std::intptr_t handle(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

private:
    InstanceWindow(HandOver handOver, Power power);
    HandOver m_handOver;
    Power m_power;
    Handle m_window = 0;
};

// The power channel's method for a WM_POWERBROADCAST wParam: PBT_APMSUSPEND (4) sleeps,
// PBT_APMRESUMESUSPEND (7) and PBT_APMRESUMEAUTOMATIC (18) wake; none for the rest.
std::optional<std::string> powerMethodFor(std::uintptr_t powerEvent);

// The running instance's window: FindWindowW(no class, "velmora") when it is a sibling
// window of the runner class, else the first such window EnumWindows lists; 0 when none.
Handle findRunningInstanceWindow();
// GetWindowThreadProcessId names another process whose image (QueryFullProcessImageNameW)
// has the own path's file name, ignoring case (CompareStringOrdinal).
bool isSiblingInstanceWindow(Handle window, const std::u16string& ownPath);
bool hasRunnerWindowClass(Handle window);
std::u16string processImageName(std::uint32_t processId);
// The part after the last "\" or "/".
std::u16string fileNamePart(const std::u16string& path);

// Sends the links to a running instance's window (AllowSetForegroundWindow for its process,
// then SendMessageTimeoutW WM_COPYDATA, SMTO_ABORTIFHUNG); true when it answered that it
// brought a window forward.
bool handOverToRunningInstance(Handle window, const std::vector<std::string>& links, std::uint32_t timeoutMs);

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int64_t width() const { return std::int64_t(right) - left; }
    std::int64_t height() const { return std::int64_t(bottom) - top; }
    bool operator==(const Rect&) const = default;
};

struct Monitor {
    Rect bounds;
    std::optional<Rect> workArea; // none when GetMonitorInfoW fails
    bool primary = false;
    double dpi = 96;
};

// GetWindowRect, IsWindowVisible, IsIconic, SetWindowPos(SWP_NOZORDER | SWP_NOACTIVATE).
std::optional<Rect> windowRect(Handle window);
bool isWindowVisible(Handle window);
bool isWindowMinimized(Handle window);
bool setWindowRect(Handle window, const Rect& rect);
// EnumDisplayMonitors in the system's order, with GetMonitorInfoW and GetDpiForMonitor
// (shcore; 96 where it is missing or fails).
std::vector<Monitor> monitors();

// The rectangle of a window that is on no monitor, centred in the work area and shrunk only
// where it is larger; none when the window or the work area is empty.
std::optional<Rect> centredInWorkArea(const Rect& window, const Rect& workArea);
// ShowWindow (SW_RESTORE when minimised, else SW_SHOW), moved into the primary monitor's work
// area when MonitorFromWindow finds no monitor for it, then SetForegroundWindow.
void bringWindowForward(Handle window);

// The title bar follows the user's app mode: "AppsUseLightTheme" of the HKCU key
// Software\Microsoft\Windows\CurrentVersion\Themes\Personalize (RegGetValueW) 0 sets DWMWA_USE_IMMERSIVE_DARK_MODE
// (20) TRUE, any other value FALSE. Answers the dark flag applied; none when the value cannot
// be read (nothing is set then).
std::optional<bool> applyTitleBarTheme(Handle window);
// Whether message (a MSG) is WM_DWMCOLORIZATIONCOLORCHANGED for window.
bool isColorizationChange(const void* message, Handle window);

} // namespace win32
