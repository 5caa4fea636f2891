// The runner's Windows calls: the single-instance mutex (also across processes), the
// instance window that takes a later start's links (WM_COPYDATA from a second process) and
// the power broadcast, and the main window's geometry.
//
// The same program serves as the second process: "--child-acquire" tries the mutex once and
// exits with the outcome, "--child-hand-over <links...>" finds the running instance and hands
// the links over.

#include "platform_win32/runner.h"
#include "platform_win32/tun_host.h"
#include "wine_test_support.h"

#include <windows.h>

#include <cstring>

namespace {

using win32::SingleInstanceMutex;

const std::u16string kTestMutex = u"Local\\Velmora_Test_SingleInstance";

int runChild(const std::vector<std::u16string>& arguments, bool pumpMessages)
{
    std::u16string line = win32::quoteArgument(win32::executablePath()) + u" " + win32::joinArguments(arguments);
    std::wstring commandLine(reinterpret_cast<const wchar_t*>(line.c_str()));
    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process {};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    // A message sent from the child reaches this thread's windows only while it pumps.
    for (;;) {
        const DWORD woke = ::MsgWaitForMultipleObjects(1, &process.hProcess, FALSE, 20000, pumpMessages ? QS_ALLINPUT : 0);
        if (woke != WAIT_OBJECT_0 + 1)
            break;
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&message);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

SingleInstanceMutex::Options testOptions(std::vector<int>* sleeps)
{
    SingleInstanceMutex::Options options;
    options.name = kTestMutex;
    options.sleep = [sleeps](int ms) { sleeps->push_back(ms); };
    return options;
}

TEST(Win32SingleInstance, TheFirstStartHoldsTheMutexAndALaterOneRetriesThenGivesUp)
{
    std::vector<int> sleeps;
    SingleInstanceMutex first(testOptions(&sleeps));
    EXPECT_EQ(first.acquire(), SingleInstanceMutex::Outcome::onlyInstance);
    SingleInstanceMutex second(testOptions(&sleeps));
    EXPECT_EQ(second.acquire(), SingleInstanceMutex::Outcome::duplicate);
    EXPECT_EQ(second.attempts(), 31);
    EXPECT_EQ(sleeps, std::vector<int>(29, 100)); // the first retry follows at once
}

TEST(Win32SingleInstance, AnInstanceThatEndsDuringTheRetriesLetsTheNewOneStart)
{
    std::vector<int> sleeps;
    auto first = std::make_unique<SingleInstanceMutex>(testOptions(&sleeps));
    ASSERT_EQ(first->acquire(), SingleInstanceMutex::Outcome::onlyInstance);
    SingleInstanceMutex::Options options = testOptions(&sleeps);
    options.sleep = [&](int) {
        if (sleeps.size() == 2)
            first.reset();
        sleeps.push_back(0);
    };
    SingleInstanceMutex second(options);
    EXPECT_EQ(second.acquire(), SingleInstanceMutex::Outcome::onlyInstance);
    EXPECT_EQ(second.attempts(), 5); // the first, the one at once, and three after a pause
}

TEST(Win32SingleInstance, ASecondProcessSeesTheMutex)
{
    std::vector<int> sleeps;
    {
        SingleInstanceMutex held(testOptions(&sleeps));
        ASSERT_EQ(held.acquire(), SingleInstanceMutex::Outcome::onlyInstance);
        EXPECT_EQ(runChild({ u"--child-acquire" }, false), 2);
    }
    EXPECT_EQ(runChild({ u"--child-acquire" }, false), 0);
}

struct Received {
    std::vector<std::vector<std::string>> handOvers;
    std::vector<std::string> power;
};

std::unique_ptr<win32::InstanceWindow> makeInstanceWindow(Received& received, bool answer = true)
{
    return win32::InstanceWindow::create(
        [&received, answer](const std::vector<std::string>& links) {
            received.handOvers.push_back(links);
            return answer;
        },
        [&received](const std::string& method) { received.power.push_back(method); });
}

TEST(Win32InstanceWindow, ALaterStartFindsTheWindowAndHandsItsLinksOver)
{
    Received received;
    const auto window = makeInstanceWindow(received);
    ASSERT_TRUE(window);
    EXPECT_FALSE(win32::isWindowVisible(window->handle()));
    // A window of another program with the same title comes first in the Z order and is
    // passed over.
    HWND decoy = ::CreateWindowExW(0, L"STATIC", L"velmora", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(decoy, nullptr);
    EXPECT_EQ(::FindWindowW(nullptr, L"velmora"), decoy);

    EXPECT_EQ(runChild({ u"--child-hand-over", u"velmora://login?token=abc", u"velmora://import?url=x%20y" }, true), 0);
    ASSERT_EQ(received.handOvers.size(), 1u);
    EXPECT_EQ(received.handOvers[0], (std::vector<std::string> { "velmora://login?token=abc", "velmora://import?url=x%20y" }));
    ::DestroyWindow(decoy);
}

TEST(Win32InstanceWindow, AnInstanceThatBringsNoWindowForwardAnswersSo)
{
    Received received;
    const auto window = makeInstanceWindow(received, false);
    ASSERT_TRUE(window);
    EXPECT_EQ(runChild({ u"--child-hand-over" }, true), 4);
    ASSERT_EQ(received.handOvers.size(), 1u);
    EXPECT_TRUE(received.handOvers[0].empty());
}

TEST(Win32InstanceWindow, WithoutARunningInstanceNoWindowIsFound)
{
    EXPECT_EQ(runChild({ u"--child-hand-over" }, true), 3);
}

TEST(Win32InstanceWindow, OwnWindowsAreNotSiblings)
{
    Received received;
    const auto window = makeInstanceWindow(received);
    ASSERT_TRUE(window);
    EXPECT_TRUE(win32::hasRunnerWindowClass(window->handle()));
    EXPECT_FALSE(win32::isSiblingInstanceWindow(window->handle(), win32::executablePath()));
    EXPECT_EQ(win32::findRunningInstanceWindow(), 0u);
    EXPECT_EQ(win32::fileNamePart(u"C:\\Program Files\\Velmora\\velmora.exe"), u"velmora.exe");
    EXPECT_EQ(win32::fileNamePart(u"D:/portable/VELMORA.EXE"), u"VELMORA.EXE");
    EXPECT_EQ(win32::fileNamePart(u"velmora.exe"), u"velmora.exe");
}

TEST(Win32InstanceWindow, SleepAndWakeArriveAsPowerMethods)
{
    Received received;
    const auto window = makeInstanceWindow(received);
    ASSERT_TRUE(window);
    HWND handle = reinterpret_cast<HWND>(window->handle());
    for (const WPARAM event : { WPARAM(4), WPARAM(7), WPARAM(18), WPARAM(10) }) // suspend, resume, automatic resume, status change
        ::SendMessageW(handle, WM_POWERBROADCAST, event, 0);
    EXPECT_EQ(received.power, (std::vector<std::string> { "systemWillSleep", "systemDidWake", "systemDidWake" }));
}

TEST(Win32InstanceWindow, AForeignCopyDataIsRefused)
{
    Received received;
    const auto window = makeInstanceWindow(received);
    ASSERT_TRUE(window);
    char payload[] = "velmora://x\n";
    COPYDATASTRUCT data { 0x1234, sizeof(payload) - 1, payload };
    EXPECT_EQ(::SendMessageW(reinterpret_cast<HWND>(window->handle()), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), FALSE);
    EXPECT_TRUE(received.handOvers.empty());
}

class Win32MainWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_window
            = ::CreateWindowExW(0, L"STATIC", L"geometry", WS_OVERLAPPEDWINDOW, 100, 100, 400, 300, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_window, nullptr);
    }
    void TearDown() override { ::DestroyWindow(m_window); }
    win32::Handle handle() const { return reinterpret_cast<win32::Handle>(m_window); }
    HWND m_window = nullptr;
};

TEST_F(Win32MainWindow, AHiddenWindowIsPlacedWhereAsked)
{
    EXPECT_FALSE(win32::isWindowVisible(handle()));
    EXPECT_FALSE(win32::isWindowMinimized(handle()));
    ASSERT_TRUE(win32::setWindowRect(handle(), win32::Rect { 120, 80, 1020, 780 }));
    EXPECT_EQ(win32::windowRect(handle()), std::optional<win32::Rect>(win32::Rect { 120, 80, 1020, 780 }));
    EXPECT_FALSE(win32::isWindowVisible(handle()));
    EXPECT_EQ(win32::windowRect(0), std::nullopt);
}

TEST_F(Win32MainWindow, TheMonitorsHaveWorkAreasAndOnePrimary)
{
    const std::vector<win32::Monitor> monitors = win32::monitors();
    ASSERT_FALSE(monitors.empty());
    int primaries = 0;
    for (const win32::Monitor& monitor : monitors) {
        ASSERT_TRUE(monitor.workArea);
        EXPECT_GT(monitor.workArea->width(), 0);
        EXPECT_GE(monitor.workArea->left, monitor.bounds.left);
        EXPECT_LE(monitor.workArea->right, monitor.bounds.right);
        EXPECT_GE(monitor.dpi, 96);
        primaries += monitor.primary ? 1 : 0;
    }
    EXPECT_EQ(primaries, 1);
}

TEST_F(Win32MainWindow, AWindowOnNoMonitorIsBroughtIntoThePrimaryWorkArea)
{
    ASSERT_TRUE(win32::setWindowRect(handle(), win32::Rect { -30000, -30000, -29600, -29700 }));
    ASSERT_EQ(::MonitorFromWindow(m_window, MONITOR_DEFAULTTONULL), nullptr);
    win32::bringWindowForward(handle());
    EXPECT_TRUE(win32::isWindowVisible(handle()));
    MONITORINFO info {};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromPoint(POINT { 0, 0 }, MONITOR_DEFAULTTOPRIMARY), &info));
    const win32::Rect work { info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom };
    EXPECT_EQ(win32::windowRect(handle()), win32::centredInWorkArea(win32::Rect { 0, 0, 400, 300 }, work));
}

TEST(Win32WindowRules, AnOffScreenWindowIsCentredAndShrunkOnlyWhereLarger)
{
    const win32::Rect work { 0, 0, 1920, 1040 };
    EXPECT_EQ(win32::centredInWorkArea({ -5000, -5000, -4000, -4300 }, work), std::optional<win32::Rect>({ 460, 170, 1460, 870 }));
    EXPECT_EQ(win32::centredInWorkArea({ 0, 0, 3000, 500 }, work), std::optional<win32::Rect>({ 0, 270, 1920, 770 }));
    EXPECT_EQ(win32::centredInWorkArea({ 0, 0, 0, 500 }, work), std::nullopt);
    EXPECT_EQ(win32::centredInWorkArea({ 0, 0, 101, 101 }, { 0, 0, 100, 0 }), std::nullopt);
}

TEST(Win32WindowRules, TheTitleBarFollowsTheAppMode)
{
    HWND window = ::CreateWindowExW(0, L"STATIC", L"theme", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    const auto handle = reinterpret_cast<win32::Handle>(window);
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0, nullptr, 0,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    for (const DWORD light : { DWORD(0), DWORD(1) }) {
        ::RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&light), sizeof(light));
        EXPECT_EQ(win32::applyTitleBarTheme(handle), std::optional<bool>(light == 0));
    }
    ::RegDeleteValueW(key, L"AppsUseLightTheme");
    EXPECT_EQ(win32::applyTitleBarTheme(handle), std::nullopt);
    ::RegCloseKey(key);
    ::DestroyWindow(window);
}

TEST(Win32WindowRules, AColorizationChangeOfTheWindowIsRecognised)
{
    HWND window = reinterpret_cast<HWND>(std::uintptr_t(0x1234));
    MSG message {};
    message.hwnd = window;
    message.message = 0x0320; // WM_DWMCOLORIZATIONCOLORCHANGED
    EXPECT_TRUE(win32::isColorizationChange(&message, 0x1234));
    EXPECT_FALSE(win32::isColorizationChange(&message, 0x4321));
    message.message = WM_SETTINGCHANGE;
    EXPECT_FALSE(win32::isColorizationChange(&message, 0x1234));
    EXPECT_FALSE(win32::isColorizationChange(nullptr, 0x1234));
}

int childMain(const std::vector<std::u16string>& arguments)
{
    if (arguments[0] == u"--child-acquire") {
        SingleInstanceMutex::Options options;
        options.name = kTestMutex;
        options.retries = 0;
        SingleInstanceMutex mutex(options);
        return static_cast<int>(mutex.acquire());
    }
    const win32::Handle window = win32::findRunningInstanceWindow();
    if (!window)
        return 3;
    std::vector<std::string> links;
    for (std::size_t i = 1; i < arguments.size(); ++i)
        links.push_back(win32::testing::narrow(arguments[i]));
    return win32::handOverToRunningInstance(window, links, 5000) ? 0 : 4;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::u16string> arguments = win32::startArguments();
    if (!arguments.empty() && (arguments[0] == u"--child-acquire" || arguments[0] == u"--child-hand-over"))
        return childMain(arguments);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
