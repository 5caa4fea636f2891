// Says whether a handle value names an open pipe in this process: "open" or "closed". The
// child output tests start it to learn what it inherited.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[1], nullptr, 10)));
    DWORD flags = 0;
    const bool open = ::GetHandleInformation(handle, &flags) && ::GetFileType(handle) == FILE_TYPE_PIPE;
    std::fputs(open ? "open" : "closed", stdout);
    return 0;
}
