#pragma once

// Helpers of the Win32 sources: wide texts, bound functions and closed handles.

#include "platform_win32/common.h"
#include "platform_win32/library.h"

#include <windows.h>

#include <string>
#include <string_view>

namespace win32::detail {

// On Windows wchar_t is a UTF-16 unit, so the two texts share their representation.
inline std::wstring wide(std::u16string_view text)
{
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}
inline std::u16string utf16(std::wstring_view text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}
inline std::u16string utf16(const wchar_t* text)
{
    return text ? utf16(std::wstring_view(text)) : std::u16string();
}
std::string utf8(std::u16string_view text);
std::u16string fromUtf8(std::string_view text);

template <typename T> inline T handleOf(Handle handle)
{
    return reinterpret_cast<T>(handle);
}
template <typename T> inline Handle toHandle(T handle)
{
    return reinterpret_cast<Handle>(handle);
}

// A function of a library as type F; BindingError naming it when it is missing.
template <typename F> F bind(const Library& library, const char* name, const char* libraryName)
{
    void* address = library.symbol(name);
    if (!address)
        throw BindingError(std::string(libraryName) + " does not export " + name);
    // void (*)() converts to and from every function pointer type without a warning.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(address));
}
template <typename F> F find(const Library& library, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(library.symbol(name)));
}

// A system library, BindingError when it does not open.
Library systemLibrary(const char16_t* fileName, const char* libraryName);

class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle = nullptr)
        : m_handle(handle)
    {
    }
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle && m_handle != INVALID_HANDLE_VALUE; }
    void reset()
    {
        if (valid())
            ::CloseHandle(m_handle);
        m_handle = nullptr;
    }
    HANDLE release()
    {
        HANDLE handle = m_handle;
        m_handle = nullptr;
        return handle;
    }

private:
    HANDLE m_handle;
};

// LocalFree on scope exit (security descriptors, SID strings, argument arrays).
class ScopedLocal {
public:
    explicit ScopedLocal(void* memory = nullptr)
        : m_memory(memory)
    {
    }
    ~ScopedLocal()
    {
        if (m_memory)
            ::LocalFree(m_memory);
    }
    ScopedLocal(const ScopedLocal&) = delete;
    ScopedLocal& operator=(const ScopedLocal&) = delete;

private:
    void* m_memory;
};

} // namespace win32::detail
