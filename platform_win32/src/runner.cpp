#include "platform_win32/runner.h"

#include "win32_util.h"

#include <dwmapi.h>

#include <algorithm>

namespace win32 {

namespace {

constexpr DWORD kDarkModeAttribute = 20; // DWMWA_USE_IMMERSIVE_DARK_MODE

void debugLine(const wchar_t* text)
{
    ::OutputDebugStringW(text);
}

} // namespace

SingleInstanceMutex::SingleInstanceMutex(Options options)
    : m_options(std::move(options))
{
}

SingleInstanceMutex::~SingleInstanceMutex()
{
    if (m_handle)
        ::CloseHandle(detail::handleOf<HANDLE>(m_handle));
}

SingleInstanceMutex::Outcome SingleInstanceMutex::acquire()
{
    const std::wstring name = detail::wide(m_options.name);
    m_attempts = 1;
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mutex)
        return Outcome::unguarded;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
        m_handle = detail::toHandle(mutex);
        return Outcome::onlyInstance;
    }
    ::CloseHandle(mutex);
    for (int retry = 1; retry <= m_options.retries; ++retry) {
        if (retry > 1) {
            if (m_options.sleep)
                m_options.sleep(m_options.retryDelayMs);
            else
                ::Sleep(static_cast<DWORD>(m_options.retryDelayMs));
        }
        ++m_attempts;
        mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
        if (!mutex) {
            debugLine(L"[Brammoric] CreateMutexW NULL during retry, failing open\n");
            return Outcome::unguarded;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            m_handle = detail::toHandle(mutex);
            return Outcome::onlyInstance;
        }
        ::CloseHandle(mutex);
    }
    return Outcome::duplicate;
}

namespace {

LRESULT CALLBACK instanceWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    auto* owner = reinterpret_cast<InstanceWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (owner && (message == WM_COPYDATA || message == WM_POWERBROADCAST))
        return owner->handle(message, wParam, lParam);
    return ::DefWindowProcW(window, message, wParam, lParam);
}

std::vector<std::string> splitLines(const char* data, std::size_t size)
{
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current += data[i];
        }
    }
    if (!current.empty())
        lines.push_back(current);
    return lines;
}

} // namespace

InstanceWindow::InstanceWindow(HandOver handOver, Power power)
    : m_handOver(std::move(handOver))
    , m_power(std::move(power))
{
}

std::unique_ptr<InstanceWindow> InstanceWindow::create(HandOver handOver, Power power)
{
    HINSTANCE module = ::GetModuleHandleW(nullptr);
    WNDCLASSW windowClass {};
    if (!::GetClassInfoW(module, reinterpret_cast<const wchar_t*>(kRunnerWindowClass), &windowClass)) {
        windowClass.lpfnWndProc = instanceWindowProc;
        windowClass.hInstance = module;
        windowClass.lpszClassName = reinterpret_cast<const wchar_t*>(kRunnerWindowClass);
        if (!::RegisterClassW(&windowClass))
            return nullptr;
    }
    std::unique_ptr<InstanceWindow> owner(new InstanceWindow(std::move(handOver), std::move(power)));
    // Top level (a message-only window gets no broadcasts and is not enumerated), never shown.
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, reinterpret_cast<const wchar_t*>(kRunnerWindowClass),
        reinterpret_cast<const wchar_t*>(kRunnerWindowTitle), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, module, owner.get());
    if (!window)
        return nullptr;
    // An elevated instance (restarted for TUN mode) gets the links of a later, unelevated
    // start: let that one message through the integrity filter. The payload is checked as
    // from anyone. Without the filter only the hand-over from lower integrity is lost.
    ::ChangeWindowMessageFilterEx(window, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
    owner->m_window = detail::toHandle(window);
    return owner;
}

InstanceWindow::~InstanceWindow()
{
    if (m_window) {
        HWND window = detail::handleOf<HWND>(m_window);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        ::DestroyWindow(window);
    }
}

std::intptr_t InstanceWindow::handle(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
{
    if (message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!data || data->dwData != kHandOverTag || (data->cbData > 0 && !data->lpData))
            return FALSE;
        const std::vector<std::string> links = splitLines(static_cast<const char*>(data->lpData), data->cbData);
        return m_handOver && m_handOver(links) ? TRUE : FALSE;
    }
    if (message == WM_POWERBROADCAST) {
        if (const std::optional<std::string> method = powerMethodFor(wParam); method && m_power)
            m_power(*method);
        return TRUE;
    }
    return ::DefWindowProcW(detail::handleOf<HWND>(m_window), message, wParam, lParam);
}

std::optional<std::string> powerMethodFor(std::uintptr_t powerEvent)
{
    switch (powerEvent) {
    case PBT_APMSUSPEND:
        return "systemWillSleep";
    case PBT_APMRESUMESUSPEND:
    case PBT_APMRESUMEAUTOMATIC:
        return "systemDidWake";
    default:
        return std::nullopt;
    }
}

std::u16string fileNamePart(const std::u16string& path)
{
    const std::size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::u16string processImageName(std::uint32_t processId)
{
    detail::ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process.valid())
        return {};
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(buffer.size());
        if (::QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size))
            return detail::utf16(std::wstring_view(buffer.data(), size));
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

bool isSiblingInstanceWindow(Handle window, const std::u16string& ownPath)
{
    DWORD processId = 0;
    ::GetWindowThreadProcessId(detail::handleOf<HWND>(window), &processId);
    if (processId == 0 || processId == ::GetCurrentProcessId() || ownPath.empty())
        return false;
    const std::u16string other = processImageName(processId);
    if (other.empty())
        return false;
    const std::wstring own = detail::wide(fileNamePart(ownPath));
    const std::wstring theirs = detail::wide(fileNamePart(other));
    return ::CompareStringOrdinal(own.c_str(), -1, theirs.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool hasRunnerWindowClass(Handle window)
{
    wchar_t name[128];
    const int length = ::GetClassNameW(detail::handleOf<HWND>(window), name, 128);
    return length > 0 && std::wstring_view(name, static_cast<std::size_t>(length)) == reinterpret_cast<const wchar_t*>(kRunnerWindowClass);
}

Handle findRunningInstanceWindow()
{
    const std::u16string ownPath = [] {
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0)
                return std::u16string();
            if (length < buffer.size() - 1)
                return detail::utf16(std::wstring_view(buffer.data(), length));
            buffer.resize(buffer.size() * 2);
        }
    }();
    HWND titled = ::FindWindowW(nullptr, reinterpret_cast<const wchar_t*>(kRunnerWindowTitle));
    if (titled && isSiblingInstanceWindow(detail::toHandle(titled), ownPath) && hasRunnerWindowClass(detail::toHandle(titled)))
        return detail::toHandle(titled);
    struct Search {
        std::u16string ownPath;
        HWND found = nullptr;
    } search { ownPath, nullptr };
    ::EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* record = reinterpret_cast<Search*>(parameter);
            if (isSiblingInstanceWindow(detail::toHandle(window), record->ownPath) && hasRunnerWindowClass(detail::toHandle(window))) {
                record->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return detail::toHandle(search.found);
}

bool handOverToRunningInstance(Handle window, const std::vector<std::string>& links, std::uint32_t timeoutMs)
{
    std::string payload;
    for (const std::string& link : links)
        payload += link + "\n";
    DWORD processId = 0;
    HWND target = detail::handleOf<HWND>(window);
    ::GetWindowThreadProcessId(target, &processId);
    // The running instance may take the foreground only when this process, which has it,
    // lets it.
    if (processId)
        ::AllowSetForegroundWindow(processId);
    COPYDATASTRUCT data {};
    data.dwData = kHandOverTag;
    data.cbData = static_cast<DWORD>(payload.size());
    data.lpData = payload.empty() ? nullptr : payload.data();
    DWORD_PTR answer = FALSE;
    const LRESULT sent
        = ::SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG | SMTO_BLOCK, timeoutMs, &answer);
    return sent != 0 && answer == TRUE;
}

namespace {

Rect rectOf(const RECT& rect)
{
    return Rect { rect.left, rect.top, rect.right, rect.bottom };
}

double monitorDpi(HMONITOR monitor)
{
    using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    static const GetDpiForMonitorFn getDpi = []() -> GetDpiForMonitorFn {
        try {
            static const Library shcore = detail::systemLibrary(u"shcore.dll", "shcore.dll");
            return detail::find<GetDpiForMonitorFn>(shcore, "GetDpiForMonitor");
        } catch (const BindingError&) {
            return nullptr;
        }
    }();
    UINT x = 0;
    UINT y = 0;
    if (!getDpi || getDpi(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y) != S_OK || x == 0)
        return 96;
    return static_cast<double>(x);
}

} // namespace

std::optional<Rect> windowRect(Handle window)
{
    RECT rect {};
    if (!window || !::GetWindowRect(detail::handleOf<HWND>(window), &rect))
        return std::nullopt;
    return rectOf(rect);
}

bool isWindowVisible(Handle window)
{
    return ::IsWindowVisible(detail::handleOf<HWND>(window)) != FALSE;
}

bool isWindowMinimized(Handle window)
{
    return ::IsIconic(detail::handleOf<HWND>(window)) != FALSE;
}

bool setWindowRect(Handle window, const Rect& rect)
{
    return ::SetWindowPos(detail::handleOf<HWND>(window), nullptr, rect.left, rect.top, static_cast<int>(rect.width()),
               static_cast<int>(rect.height()), SWP_NOZORDER | SWP_NOACTIVATE)
        != FALSE;
}

std::vector<Monitor> monitors()
{
    std::vector<Monitor> list;
    ::EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT bounds, LPARAM parameter) -> BOOL {
            Monitor entry;
            entry.bounds = rectOf(*bounds);
            MONITORINFO info {};
            info.cbSize = sizeof(info);
            if (::GetMonitorInfoW(monitor, &info)) {
                entry.workArea = rectOf(info.rcWork);
                entry.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
            }
            entry.dpi = monitorDpi(monitor);
            reinterpret_cast<std::vector<Monitor>*>(parameter)->push_back(entry);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&list));
    return list;
}

std::optional<Rect> centredInWorkArea(const Rect& window, const Rect& workArea)
{
    if (window.width() <= 0 || window.height() <= 0)
        return std::nullopt;
    const std::int64_t width = std::min(window.width(), workArea.width());
    const std::int64_t height = std::min(window.height(), workArea.height());
    if (width <= 0 || height <= 0)
        return std::nullopt;
    const std::int64_t left = workArea.left + (workArea.width() - width) / 2;
    const std::int64_t top = workArea.top + (workArea.height() - height) / 2;
    return Rect { static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(left + width),
        static_cast<std::int32_t>(top + height) };
}

void bringWindowForward(Handle handle)
{
    HWND window = detail::handleOf<HWND>(handle);
    ::ShowWindow(window, ::IsIconic(window) ? SW_RESTORE : SW_SHOW);
    if (!::MonitorFromWindow(window, MONITOR_DEFAULTTONULL)) {
        HMONITOR primary = ::MonitorFromPoint(POINT { 0, 0 }, MONITOR_DEFAULTTOPRIMARY);
        MONITORINFO info {};
        info.cbSize = sizeof(info);
        RECT rect {};
        if (primary && ::GetMonitorInfoW(primary, &info) && ::GetWindowRect(window, &rect)) {
            if (const std::optional<Rect> moved = centredInWorkArea(rectOf(rect), rectOf(info.rcWork)))
                ::SetWindowPos(window, nullptr, moved->left, moved->top, static_cast<int>(moved->width()),
                    static_cast<int>(moved->height()), SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    ::SetForegroundWindow(window);
}

std::optional<bool> applyTitleBarTheme(Handle window)
{
    DWORD light = 0;
    DWORD size = sizeof(light);
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", L"AppsUseLightTheme",
            RRF_RT_REG_DWORD, nullptr, &light, &size)
        != ERROR_SUCCESS)
        return std::nullopt;
    const BOOL dark = light == 0 ? TRUE : FALSE;
    ::DwmSetWindowAttribute(detail::handleOf<HWND>(window), kDarkModeAttribute, &dark, sizeof(dark));
    return dark == TRUE;
}

bool isColorizationChange(const void* message, Handle window)
{
    const auto* msg = static_cast<const MSG*>(message);
    return msg && msg->message == WM_DWMCOLORIZATIONCOLORCHANGED && detail::toHandle(msg->hwnd) == window;
}

} // namespace win32
