#pragma once

// The loader: the search-path hardening of the process entry, the core library opened by
// its full path, and system libraries opened from the system directory only. A library
// opened here is never freed: the core is loaded once per process, and a worker stuck inside
// it must still find its code mapped.
//
// Threads: reentrant.

#include "platform_win32/common.h"

#include <string>

namespace win32 {

// SetDllDirectoryW(L"") (the current directory leaves the search path), then, where kernel32
// exports it, SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
// LOAD_LIBRARY_SEARCH_SYSTEM32). Answers whether that last call was made and succeeded.
bool hardenDllSearchPath();

// The library cannot be opened; what() is the system's message (FormatMessageW) and code()
// the error.
class LibraryOpenError : public std::runtime_error {
public:
    LibraryOpenError(const std::string& message, std::uint32_t code)
        : std::runtime_error(message)
        , m_code(code)
    {
    }
    std::uint32_t code() const { return m_code; }

private:
    std::uint32_t m_code;
};

class Library {
public:
    // Opens the library at an absolute path; its own dependencies are looked for beside it and
    // in the default directories (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
    // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), never in the current directory. A relative path or a
    // bare name is refused with ERROR_INVALID_PARAMETER. Throws LibraryOpenError.
    static Library openPath(const std::u16string& path);
    // A library of the system directory by file name ("wininet.dll"). Throws LibraryOpenError.
    static Library openSystem(const std::u16string& fileName);

    // A library this process already holds (a handle openPath or openSystem gave).
    static Library fromHandle(Handle handle) { return Library(handle); }

    // GetProcAddress; nullptr when the library does not export the name.
    void* symbol(const char* name) const;
    Handle handle() const { return m_handle; }

private:
    explicit Library(Handle handle)
        : m_handle(handle)
    {
    }
    Handle m_handle;
};

} // namespace win32
