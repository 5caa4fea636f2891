#pragma once

// What every interface of the Windows layer shares. The headers of include/ hold no Windows
// header and no Qt: texts are UTF-16 (std::u16string, the Windows wide text), bytes are
// vectors, handles are integers. The Qt adapters include them on any platform; only the
// sources under src/ see <windows.h>.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace win32 {

using Bytes = std::vector<std::uint8_t>;
// HKEY, HWND, HANDLE and HMONITOR as integers.
using Handle = std::uintptr_t;

// A system library or one of its functions could not be bound.
class BindingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A Win32 call failed: what() is the function's name followed by " failed", code() the
// thread's last error taken right after the call.
class OsError : public std::runtime_error {
public:
    OsError(const std::string& function, std::uint32_t code)
        : std::runtime_error(function + " failed")
        , m_code(code)
    {
    }
    std::uint32_t code() const { return m_code; }

private:
    std::uint32_t m_code;
};

// Whether the process runs under wine (ntdll exports wine_get_version); false elsewhere.
bool runningUnderWine();

} // namespace win32
