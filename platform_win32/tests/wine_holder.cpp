// Keeps the wine prefix's server and system processes alive while the test programs come
// and go, so each starts in a fraction of a second. Its hidden window keeps the desktop
// process up too (wine ends that a second after the last window closes, and starting it
// again costs the next window). It ends when the session's stop event is set, or after an
// hour at most.
#include <windows.h>

#include <cstdio>

// argv[1]: a file written once the holder is up, for the session script to wait on.
int main(int argc, char** argv)
{
    HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, L"Local\\velmora_wine_holder_stop");
    if (!stop)
        return 1;
    HWND window = ::CreateWindowExW(0, L"STATIC", L"velmora wine holder", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (argc > 1) {
        if (FILE* ready = std::fopen(argv[1], "w")) {
            std::fputs(window ? "window\n" : "no window\n", ready);
            std::fclose(ready);
        }
    }
    const DWORD deadline = ::GetTickCount() + 60 * 60 * 1000;
    for (;;) {
        const DWORD now = ::GetTickCount();
        if (static_cast<LONG>(deadline - now) <= 0)
            break;
        const DWORD woke = ::MsgWaitForMultipleObjects(1, &stop, FALSE, deadline - now, QS_ALLINPUT);
        if (woke != WAIT_OBJECT_0 + 1)
            break;
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&message);
    }
    if (window)
        ::DestroyWindow(window);
    ::CloseHandle(stop);
    return 0;
}
