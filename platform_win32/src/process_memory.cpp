#include "platform_win32/process_memory.h"

#include "win32_util.h"

#include <malloc.h>
#include <psapi.h>

namespace win32 {

TrimResult emptyWorkingSet()
{
    using EmptyWorkingSetFn = BOOL(WINAPI*)(HANDLE);
    using GetCurrentProcessFn = HANDLE(WINAPI*)();
    struct Kernel {
        EmptyWorkingSetFn empty = nullptr;
        GetCurrentProcessFn current = nullptr;
        std::string unavailable;
    };
    // kernel32 is opened once; a missing function is reported by every call.
    static const Kernel kernel = []() -> Kernel {
        try {
            const Library library = detail::systemLibrary(u"kernel32.dll", "kernel32.dll");
            return Kernel { detail::bind<EmptyWorkingSetFn>(library, "K32EmptyWorkingSet", "kernel32.dll"),
                detail::bind<GetCurrentProcessFn>(library, "GetCurrentProcess", "kernel32.dll"), {} };
        } catch (const BindingError& error) {
            return Kernel { nullptr, nullptr, error.what() };
        }
    }();
    if (!kernel.empty)
        return TrimResult { false, kernel.unavailable };
    return TrimResult { kernel.empty(kernel.current()) != FALSE, {} };
}

bool releaseFreeHeap()
{
    // The C runtime's own heap. HeapCompact answers 0 both when it fails and when no block is
    // free, so the error code tells the two apart.
    ::SetLastError(ERROR_SUCCESS);
    ::HeapCompact(reinterpret_cast<HANDLE>(::_get_heap_handle()), 0);
    return ::GetLastError() == ERROR_SUCCESS;
}

std::optional<std::int64_t> workingSetBytes()
{
    PROCESS_MEMORY_COUNTERS counters {};
    counters.cb = sizeof(counters);
    if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters)))
        return std::nullopt;
    return static_cast<std::int64_t>(counters.WorkingSetSize);
}

} // namespace win32
