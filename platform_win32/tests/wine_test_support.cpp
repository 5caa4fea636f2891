#include "wine_test_support.h"

#include <windows.h>

#include <atomic>

namespace win32::testing {

std::string narrow(const std::u16string& text)
{
    if (text.empty())
        return {};
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
    return result;
}

std::u16string widen(const std::string& text)
{
    if (text.empty())
        return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string result(static_cast<std::size_t>(size), u'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), reinterpret_cast<wchar_t*>(result.data()), size);
    return result;
}

std::u16string makeScratchDirectory(const std::string& prefix)
{
    static std::atomic<int> counter { 0 };
    wchar_t temp[MAX_PATH];
    const DWORD length = ::GetTempPathW(MAX_PATH, temp);
    std::u16string base(reinterpret_cast<const char16_t*>(temp), length);
    const std::string name = prefix + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
    const std::u16string path = base + widen(name);
    ::CreateDirectoryW(reinterpret_cast<const wchar_t*>(path.c_str()), nullptr);
    return path;
}

void removeTree(const std::u16string& path)
{
    WIN32_FIND_DATAW entry;
    const std::u16string pattern = path + u"\\*";
    HANDLE find = ::FindFirstFileW(reinterpret_cast<const wchar_t*>(pattern.c_str()), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::u16string name(reinterpret_cast<const char16_t*>(entry.cFileName));
            if (name == u"." || name == u"..")
                continue;
            const std::u16string child = path + u"\\" + name;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                removeTree(child);
            else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                ::RemoveDirectoryW(reinterpret_cast<const wchar_t*>(child.c_str()));
            else
                ::DeleteFileW(reinterpret_cast<const wchar_t*>(child.c_str()));
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(reinterpret_cast<const wchar_t*>(path.c_str()));
}

} // namespace win32::testing
