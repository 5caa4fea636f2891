// The proxy calls against Windows itself (wine here): the shared contract, and what only the
// real calls can show (the library binding per thread, the RAS buffer layout).

#include "contract/proxy_api_contract.h"
#include "wine_test_support.h"

#include <windows.h>

#include <thread>

namespace {

using win32::contract::Difference;

// Hidden top-level windows on the test's thread that count the WM_SETTINGCHANGE texts.
std::vector<std::u16string> g_settingChanges;

LRESULT CALLBACK countingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_SETTINGCHANGE && lParam)
        g_settingChanges.emplace_back(reinterpret_cast<const char16_t*>(lParam));
    return ::DefWindowProcW(window, message, wParam, lParam);
}

class Win32Env {
public:
    Win32Env()
        : m_api(win32::makeSystemProxyApi())
    {
        g_settingChanges.clear();
    }
    ~Win32Env()
    {
        for (HWND window : m_windows)
            ::DestroyWindow(window);
    }

    win32::ProxyApi& api() { return *m_api; }

    void createKey(const std::u16string& subkey)
    {
        HKEY key = nullptr;
        ::RegCreateKeyExW(
            HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(subkey.c_str()), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (key)
            ::RegCloseKey(key);
    }
    void removeKey(const std::u16string& subkey) { ::RegDeleteTreeW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(subkey.c_str())); }

    std::vector<win32::Handle> addWindows(int count)
    {
        WNDCLASSW windowClass {};
        windowClass.lpfnWndProc = countingProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"VelmoraContractWindow";
        ::RegisterClassW(&windowClass);
        std::vector<win32::Handle> handles;
        for (int i = 0; i < count; ++i) {
            HWND window = ::CreateWindowExW(
                0, L"VelmoraContractWindow", L"contract", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, windowClass.hInstance, nullptr);
            m_windows.push_back(window);
            handles.push_back(reinterpret_cast<win32::Handle>(window));
        }
        return handles;
    }
    int settingChangesSeen(const std::u16string& area)
    {
        return static_cast<int>(std::count(g_settingChanges.begin(), g_settingChanges.end(), area));
    }

    std::optional<std::string> difference(Difference what) const
    {
        if (!win32::runningUnderWine())
            return std::nullopt;
        switch (what) {
        case Difference::directPlusProxyFlags:
            return "wine: WinINet reads \"direct + proxy\" back as \"proxy\"";
        case Difference::bypassList:
            return "wine: WinINet keeps no bypass list";
        case Difference::connectionSettingsBlob:
            return "wine: WinINet never writes the DefaultConnectionSettings blob";
        case Difference::dialUpConnectionName:
            return "wine: WinINet ignores the dial-up connection name";
        case Difference::refreshOption:
            return "wine: INTERNET_OPTION_REFRESH fails with 12018";
        }
        return std::nullopt;
    }

private:
    std::unique_ptr<win32::ProxyApi> m_api;
    std::vector<HWND> m_windows;
};

} // namespace

namespace win32::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ProxyApiContract, Win32Env);
} // namespace win32::contract

namespace {

TEST(Win32ProxyApi, EachThreadBindsTheLibrariesForItself)
{
    const auto api = win32::makeSystemProxyApi();
    std::uint64_t workerTick = 0;
    std::uint32_t size = 0;
    std::uint32_t count = 0;
    std::uint32_t rasResult = 1;
    std::thread worker([&] {
        workerTick = api->tickCountMs();
        rasResult = api->rasEnumEntries(nullptr, &size, &count);
    });
    worker.join();
    EXPECT_GT(workerTick, 0u);
    EXPECT_EQ(rasResult, 0u);
    EXPECT_GE(api->tickCountMs(), workerTick);
}

TEST(Win32ProxyApi, AFailedQueryKeepsItsLastErrorPastLaterCalls)
{
    const auto api = win32::makeSystemProxyApi();
    // An option id WinInet does not know makes the query fail.
    std::vector<win32::PerConnectionOption> options { { 0xFFFF, 0, std::nullopt } };
    ASSERT_FALSE(api->internetQueryPerConnectionOptions(std::nullopt, options));
    const std::uint32_t code = api->lastError();
    EXPECT_NE(code, 0u);
    ::SetLastError(0);
    api->tickCountMs();
    EXPECT_EQ(api->lastError(), code);
}

TEST(Win32ProxyApi, ABufferOfDialUpRecordsIsTakenWithItsRecordSize)
{
    const auto api = win32::makeSystemProxyApi();
    std::vector<win32::RasEntryNameRecord> records(2);
    records[0].size = 1048;
    std::uint32_t size = 2 * 1048;
    std::uint32_t count = 7;
    EXPECT_EQ(api->rasEnumEntries(&records, &size, &count), 0u);
    EXPECT_EQ(count, 0u);
}

} // namespace
