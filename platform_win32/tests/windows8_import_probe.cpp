// Imports GetSystemTimePreciseAsFileTime (Windows 8) by name, as a direct call does: the
// Windows 7 import check must refuse this program. Never run.

#include <windows.h>

// The headers of the Windows 7 target leave the declaration out.
extern "C" __declspec(dllimport) void WINAPI GetSystemTimePreciseAsFileTime(LPFILETIME);

int main()
{
    FILETIME now {};
    GetSystemTimePreciseAsFileTime(&now);
    return static_cast<int>(now.dwLowDateTime & 1);
}
