/*
 * Loads DLLs by full path and turns Windows errors into exceptions with readable text.
 * Library::openPath takes a path from the caller, while openSystem builds one inside the system
 * directory; both throw LibraryOpenError carrying the system code. detail::systemLibrary wraps
 * openSystem for code that binds functions at run time and rethrows as BindingError. The UTF-8
 * conversions serve these messages.
 */
#include "platform_win32/library.h"

#include "win32_util.h"

namespace win32 {

namespace {

std::string systemMessage(DWORD code)
{
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast.
    // IGNORE_INSERTS is needed because no arguments are passed for placeholders such as %1.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    detail::ScopedLocal owned(text);
    std::u16string message = length ? detail::utf16(std::wstring_view(text, length)) : std::u16string();
    // System messages end in a full stop and line break, so "Access is denied.\r\n" becomes
    // "Access is denied" and can sit inside a longer message.
    while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r' || message.back() == u' ' || message.back() == u'.'))
        message.pop_back();
    std::string result = detail::utf8(message);
    // A code with no system text still gives a message: 12345 becomes "error 12345".
    if (result.empty())
        result = "error " + std::to_string(code);
    return result;
}

// Accepts "C:\a.dll" and "\\server\share\a.dll". Refuses "C:a.dll" and "\a.dll", which still
// depend on the current directory or drive.
bool isAbsolute(const std::u16string& path)
{
    const bool drive = path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
    const bool unc = path.size() >= 2 && (path[0] == u'\\' || path[0] == u'/') && (path[1] == u'\\' || path[1] == u'/');
    return drive || unc;
}

} // namespace

bool hardenDllSearchPath()
{
    ::SetDllDirectoryW(L"");
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return false;
    const auto set
        = reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "SetDefaultDllDirectories")));
    // False also when the system lacks this function, so the caller can tell that the default
    // search order still applies.
    return set && set(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
}

Library Library::openPath(const std::u16string& path)
{
    if (!isAbsolute(path))
        throw LibraryOpenError("not an absolute path: " + detail::utf8(path), ERROR_INVALID_PARAMETER);
    const std::wstring name = detail::wide(path);
    HMODULE module = ::LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // The error code is read at once, before another call can replace it. Only
    // ERROR_INVALID_PARAMETER leads to the second attempt; a missing file fails straight away.
    DWORD code = module ? 0 : ::GetLastError();
    if (!module && code == ERROR_INVALID_PARAMETER) {
        // Windows 7 without the loader update knows no LOAD_LIBRARY_SEARCH_* flags; the
        // altered search path looks for dependencies beside the library instead.
        module = ::LoadLibraryExW(name.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        code = module ? 0 : ::GetLastError();
    }
    if (!module)
        throw LibraryOpenError(systemMessage(code), code);
    return Library(detail::toHandle(module));
}

Library Library::openSystem(const std::u16string& fileName)
{
    // A full path into the system directory: no search, so no planted copy can be picked.
    wchar_t directory[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        const DWORD code = ::GetLastError();
        throw LibraryOpenError(systemMessage(code), code);
    }
    const std::wstring path = std::wstring(directory, length) + L"\\" + detail::wide(fileName);
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        const DWORD code = ::GetLastError();
        throw LibraryOpenError(systemMessage(code), code);
    }
    return Library(detail::toHandle(module));
}

// Null when the library exports no such name. The address is valid only while the module stays
// loaded.
void* Library::symbol(const char* name) const
{
    return reinterpret_cast<void*>(::GetProcAddress(detail::handleOf<HMODULE>(m_handle), name));
}

namespace detail {

Library systemLibrary(const char16_t* fileName, const char* libraryName)
{
    try {
        return Library::openSystem(fileName);
    } catch (const LibraryOpenError& error) {
        throw BindingError(std::string(libraryName) + " cannot be loaded: " + error.what());
    }
}

// Converts in two passes: the first measures, the second fills. A single U+00E9 measures as 2
// bytes. The length is passed explicitly, so no terminator is counted. Empty text returns early
// because the API rejects a length of zero.
std::string utf8(std::u16string_view text)
{
    if (text.empty())
        return {};
    const int size = ::WideCharToMultiByte(
        CP_UTF8, 0, reinterpret_cast<const wchar_t*>(text.data()), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(text.data()), static_cast<int>(text.size()), result.data(), size,
            nullptr, nullptr);
    return result;
}

std::u16string fromUtf8(std::string_view text)
{
    if (text.empty())
        return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return utf16(result);
}

} // namespace detail

// Wine's ntdll exports this extra function and the Windows one does not, so its presence is the
// test.
bool runningUnderWine()
{
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace win32
