#include "platform_win32/journal_files.h"

#include "win32_util.h"

#include <sddl.h>

#include <thread>

namespace win32 {

namespace {

constexpr DWORD kErrorAlreadyExists = 183;
constexpr DWORD kErrorLockViolation = 33;

// The file-system error of a failed call, with the last error taken at once.
[[noreturn]] void failCall(const std::string& message, const std::optional<std::u16string>& path, const char* function)
{
    const DWORD code = ::GetLastError();
    throw JournalFileSystemError(message, path, OsError(function, code));
}

[[noreturn]] void fail(const std::string& message, const std::optional<std::u16string>& path = std::nullopt)
{
    throw JournalFileSystemError(message, path, std::nullopt);
}

DWORD pathAttributes(const std::u16string& path)
{
    return ::GetFileAttributesW(detail::wide(path).c_str());
}

bool exists(const std::u16string& path)
{
    return pathAttributes(path) != INVALID_FILE_ATTRIBUTES;
}

DWORD requiredAttributes(const std::u16string& path)
{
    const DWORD attributes = pathAttributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        failCall("transactional egress path attributes unavailable", path, "GetFileAttributesW");
    return attributes;
}

DWORD handleAttributes(HANDLE handle, const std::u16string& path)
{
    FILE_ATTRIBUTE_TAG_INFO info {};
    static_assert(sizeof(info) == 8);
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof(info)))
        failCall("transactional egress handle attributes unavailable", path, "GetFileInformationByHandleEx");
    return info.FileAttributes;
}

void refuseReparseHandle(HANDLE handle, const std::u16string& path)
{
    if (handleAttributes(handle, path) & FILE_ATTRIBUTE_REPARSE_POINT)
        fail("transactional egress handle must not be a reparse point", path);
}

std::u16string absolutePath(const std::u16string& path)
{
    const std::wstring input = detail::wide(path);
    const DWORD size = ::GetFullPathNameW(input.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        failCall("transactional egress path attributes unavailable", path, "GetFullPathNameW");
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(input.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size)
        failCall("transactional egress path attributes unavailable", path, "GetFullPathNameW");
    full.resize(length);
    // No trailing separator, except for a root ("C:\").
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/'))
        full.pop_back();
    return detail::utf16(full);
}

bool sameTextIgnoringCase(const std::u16string& a, const std::u16string& b)
{
    const std::wstring left = detail::wide(a);
    const std::wstring right = detail::wide(b);
    return ::CompareStringOrdinal(left.c_str(), -1, right.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool isRoot(const std::u16string& path)
{
    return sameTextIgnoringCase(JournalFiles::parentDirectory(path), path);
}

// The private descriptor as a creation's security attributes, released with LocalFree.
class PrivateSecurity {
public:
    explicit PrivateSecurity(const std::u16string& sddl)
    {
        const std::wstring text = detail::wide(sddl);
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &m_descriptor, nullptr))
            throw OsError("ConvertStringSecurityDescriptorToSecurityDescriptorW", ::GetLastError());
        m_attributes.nLength = sizeof(m_attributes);
        m_attributes.lpSecurityDescriptor = m_descriptor;
        m_attributes.bInheritHandle = FALSE;
    }
    ~PrivateSecurity() { ::LocalFree(m_descriptor); }
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;
    SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }
    PSECURITY_DESCRIPTOR descriptor() const { return m_descriptor; }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    SECURITY_ATTRIBUTES m_attributes {};
};
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

// Reads exactly size bytes from the handle's position.
Bytes readExactly(HANDLE file, std::uint64_t size, const std::u16string& path)
{
    Bytes bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD read = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        if (!::ReadFile(file, bytes.data() + done, wanted, &read, nullptr))
            failCall("transactional egress file read failed", path, "ReadFile");
        if (read == 0)
            throw JournalFormatError("transactional egress file truncated");
        done += read;
    }
    return bytes;
}

// A comparison that visits every byte, whatever differs first.
bool sameBytes(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size())
        return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// GetSystemTimePreciseAsFileTime where the system has it (Windows 8 and later), else the
// coarser GetSystemTimeAsFileTime: imported directly, it would keep Windows 7 from starting.
FILETIME preciseSystemTime()
{
    using PreciseTimeFn = VOID(WINAPI*)(LPFILETIME);
    static const PreciseTimeFn precise = [] {
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        return kernel
            ? reinterpret_cast<PreciseTimeFn>(reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime")))
            : nullptr;
    }();
    FILETIME now {};
    if (precise)
        precise(&now);
    else
        ::GetSystemTimeAsFileTime(&now);
    return now;
}

OVERLAPPED wholeFile()
{
    OVERLAPPED overlapped {};
    static_assert(sizeof(OVERLAPPED) == 32);
    return overlapped;
}

} // namespace

DirectoryGuard::DirectoryGuard(DirectoryGuard&& other) noexcept
    : m_handles(std::move(other.m_handles))
{
    other.m_handles.clear();
}

DirectoryGuard& DirectoryGuard::operator=(DirectoryGuard&& other) noexcept
{
    if (this != &other) {
        release();
        m_handles = std::move(other.m_handles);
        other.m_handles.clear();
    }
    return *this;
}

void DirectoryGuard::release()
{
    for (auto handle = m_handles.rbegin(); handle != m_handles.rend(); ++handle)
        ::CloseHandle(detail::handleOf<HANDLE>(*handle));
    m_handles.clear();
}

JournalLock::JournalLock(JournalLock&& other) noexcept
    : m_file(other.m_file)
{
    other.m_file = 0;
}

JournalLock& JournalLock::operator=(JournalLock&& other) noexcept
{
    if (this != &other) {
        try {
            release();
        } catch (const JournalFileSystemError&) {
        }
        m_file = other.m_file;
        other.m_file = 0;
    }
    return *this;
}

JournalLock::~JournalLock()
{
    try {
        release();
    } catch (const JournalFileSystemError&) {
    }
}

void JournalLock::release()
{
    if (!m_file)
        return;
    HANDLE file = detail::handleOf<HANDLE>(m_file);
    m_file = 0;
    OVERLAPPED overlapped = wholeFile();
    const BOOL unlocked = ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &overlapped);
    const DWORD code = unlocked ? 0 : ::GetLastError();
    ::CloseHandle(file);
    if (!unlocked)
        throw JournalFileSystemError("transactional egress lock release failed", std::nullopt, OsError("UnlockFileEx", code));
}

JournalFiles::JournalFiles()
    : JournalFiles(Limits {})
{
}

JournalFiles::JournalFiles(Limits limits)
    : m_limits(limits)
{
}

std::u16string JournalFiles::parentDirectory(const std::u16string& path)
{
    std::u16string trimmed = path;
    while (trimmed.size() > 3 && (trimmed.back() == u'\\' || trimmed.back() == u'/'))
        trimmed.pop_back();
    const std::size_t slash = trimmed.find_last_of(u"\\/");
    if (slash == std::u16string::npos)
        return trimmed;
    std::u16string parent = trimmed.substr(0, slash);
    // "C:" names the drive's current directory; the root keeps its separator.
    if (parent.size() == 2 && parent[1] == u':')
        parent += u'\\';
    if (parent.empty())
        return trimmed;
    return parent;
}

const std::u16string& JournalFiles::currentUserSid()
{
    if (!m_sid.empty())
        return m_sid;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        throw OsError("OpenProcessToken", ::GetLastError());
    detail::ScopedHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        throw OsError("GetTokenInformation size query", ::GetLastError());
    std::vector<std::uint8_t> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        throw OsError("GetTokenInformation", ::GetLastError());
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        throw OsError("ConvertSidToStringSidW", ::GetLastError());
    detail::ScopedLocal release(text);
    m_sid = detail::utf16(text);
    return m_sid;
}

std::u16string JournalFiles::privateSecurityDescriptor()
{
    std::u16string descriptor = u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;";
    descriptor += currentUserSid();
    descriptor += u')';
    return descriptor;
}

void JournalFiles::protectJournalPath(const std::u16string& path)
{
    if (requiredAttributes(path) & FILE_ATTRIBUTE_REPARSE_POINT)
        fail("transactional egress path must not be a reparse point", path);
    PrivateSecurity security(privateSecurityDescriptor());
    if (!::SetFileSecurityW(
            detail::wide(path).c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, security.descriptor()))
        failCall("transactional egress private DACL application failed", path, "SetFileSecurityW");
}

void JournalFiles::chainTest(const std::u16string& directory)
{
    std::u16string component = absolutePath(directory);
    for (;;) {
        const DWORD attributes = requiredAttributes(component);
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            fail("transactional egress path component is not a directory", component);
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            fail("transactional egress directory chain contains a reparse point", component);
        if (isRoot(component))
            return;
        component = parentDirectory(component);
    }
}

DirectoryGuard JournalFiles::openDirectoryGuard(const std::u16string& directory)
{
    std::vector<std::u16string> chain;
    for (std::u16string component = absolutePath(directory);; component = parentDirectory(component)) {
        chain.push_back(component);
        if (isRoot(component))
            break;
    }
    std::vector<Handle> handles;
    DirectoryGuard guard(std::move(handles));
    std::vector<Handle> opened;
    try {
        for (auto component = chain.rbegin(); component != chain.rend(); ++component) {
            // List access, not attribute access alone: a handle without data access takes no
            // part in the sharing check, so it would not keep the directory from being moved.
            HANDLE handle = ::CreateFileW(detail::wide(*component).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                nullptr);
            if (handle == INVALID_HANDLE_VALUE)
                failCall("transactional egress directory guard open failed", *component, "CreateFileW");
            detail::ScopedHandle candidate(handle);
            const DWORD attributes = handleAttributes(handle, *component);
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                fail("transactional egress guarded component is not a plain directory", *component);
            opened.push_back(detail::toHandle(candidate.release()));
        }
    } catch (...) {
        DirectoryGuard partial(std::move(opened));
        partial.release();
        throw;
    }
    return DirectoryGuard(std::move(opened));
}

void JournalFiles::ensurePrivateDirectory(const std::u16string& directory)
{
    const std::u16string target = absolutePath(directory);
    std::vector<std::u16string> missing;
    std::u16string existing = target;
    while (!exists(existing)) {
        missing.push_back(existing);
        if (isRoot(existing))
            fail("transactional egress directory has no existing ancestor", directory);
        existing = parentDirectory(existing);
    }
    chainTest(existing);
    DirectoryGuard guard = openDirectoryGuard(existing);
    for (auto path = missing.rbegin(); path != missing.rend(); ++path) {
        PrivateSecurity security(privateSecurityDescriptor());
        if (!::CreateDirectoryW(detail::wide(*path).c_str(), security.attributes()) && ::GetLastError() != kErrorAlreadyExists)
            failCall("transactional egress private directory creation failed", *path, "CreateDirectoryW");
        const DWORD attributes = requiredAttributes(*path);
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            fail("transactional egress private directory is unsafe", *path);
        protectJournalPath(*path);
    }
    chainTest(target);
    protectJournalPath(target);
}

JournalLock JournalFiles::acquireJournalLock(const std::u16string& lockPath)
{
    for (int attempt = 1;; ++attempt) {
        PrivateSecurity security(privateSecurityDescriptor());
        HANDLE handle = ::CreateFileW(detail::wide(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            security.attributes(), OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            failCall("transactional egress lock file open failed", lockPath, "CreateFileW");
        detail::ScopedHandle file(handle);
        refuseReparseHandle(handle, lockPath);
        protectJournalPath(lockPath);
        OVERLAPPED overlapped = wholeFile();
        if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &overlapped))
            return JournalLock(detail::toHandle(file.release()));
        const DWORD code = ::GetLastError();
        if (code != kErrorLockViolation || attempt >= m_limits.lockAttempts)
            throw JournalFileSystemError("transactional egress lock acquisition failed", lockPath, OsError("LockFileEx", code));
        file.reset();
        std::this_thread::sleep_for(m_limits.lockPause);
    }
}

std::optional<Bytes> JournalFiles::readJournalFile(const std::u16string& path, std::uint64_t limit)
{
    if (!exists(path))
        return std::nullopt;
    HANDLE handle = ::CreateFileW(detail::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return std::nullopt;
        throw JournalFileSystemError("transactional egress file open failed", path, OsError("CreateFileW", code));
    }
    detail::ScopedHandle file(handle);
    refuseReparseHandle(handle, path);
    LARGE_INTEGER size {};
    if (!::GetFileSizeEx(handle, &size))
        failCall("transactional egress file size unavailable", path, "GetFileSizeEx");
    if (size.QuadPart < 1 || static_cast<std::uint64_t>(size.QuadPart) > limit)
        throw JournalFormatError("invalid transactional egress file size");
    return readExactly(handle, static_cast<std::uint64_t>(size.QuadPart), path);
}

void JournalFiles::writeNewJournalFile(const std::u16string& temporaryPath, const Bytes& bytes)
{
    PrivateSecurity security(privateSecurityDescriptor());
    HANDLE handle = ::CreateFileW(detail::wide(temporaryPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        failCall("transactional egress file create-new failed", temporaryPath, "CreateFileW");
    detail::ScopedHandle file(handle);
    refuseReparseHandle(handle, temporaryPath);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        if (!::WriteFile(handle, bytes.data() + done, wanted, &written, nullptr))
            failCall("transactional egress file write failed", temporaryPath, "WriteFile");
        if (written == 0)
            fail("transactional egress file write made no progress", temporaryPath);
        done += written;
    }
    if (!::FlushFileBuffers(handle))
        failCall("transactional egress file flush failed", temporaryPath, "FlushFileBuffers");
    LARGE_INTEGER start {};
    if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN))
        failCall("transactional egress file rewind failed", temporaryPath, "SetFilePointerEx");
    if (!sameBytes(readExactly(handle, bytes.size(), temporaryPath), bytes))
        throw JournalStateError("transactional egress durable read-back mismatch");
}

void JournalFiles::installJournalFile(const std::u16string& temporaryPath, const std::u16string& target, bool replace)
{
    const std::wstring from = detail::wide(temporaryPath);
    const std::wstring to = detail::wide(target);
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), flags))
            return;
        const DWORD code = ::GetLastError();
        const bool transient = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
        if (!exists(temporaryPath) || !transient || attempt >= m_limits.renameAttempts)
            throw JournalFileSystemError("durable egress intent rename failed", target, OsError("MoveFileExW", code));
        std::this_thread::sleep_for(m_limits.renameStep * attempt);
    }
}

void JournalFiles::replaceJournalFile(const std::u16string& path, const Bytes& bytes, std::uint64_t limit, const std::string& mismatchText)
{
    const std::u16string temporary = journalTempPath(path, u"tmp");
    const auto removeTemporary = [&temporary] {
        if (exists(temporary))
            ::DeleteFileW(detail::wide(temporary).c_str());
    };
    try {
        writeNewJournalFile(temporary, bytes);
        const bool replace = readJournalFile(path, limit).has_value();
        installJournalFile(temporary, path, replace);
        const std::optional<Bytes> installed = readJournalFile(path, limit);
        if (!installed || !sameBytes(*installed, bytes))
            throw JournalStateError(mismatchText);
    } catch (...) {
        removeTemporary();
        throw;
    }
    removeTemporary();
}

void JournalFiles::clearJournalFile(const std::u16string& path)
{
    if (!readJournalFile(path, 65536))
        return;
    const std::u16string removed = journalTempPath(path, u"cleared");
    if (!::MoveFileExW(detail::wide(path).c_str(), detail::wide(removed).c_str(), MOVEFILE_WRITE_THROUGH))
        failCall("durable egress intent clear failed", path, "MoveFileExW");
    ::DeleteFileW(detail::wide(removed).c_str());
}

std::u16string JournalFiles::journalTempPath(const std::u16string& path, const std::u16string& suffix)
{
    const FILETIME now = preciseSystemTime();
    const std::uint64_t ticks = (std::uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const std::uint64_t micros = (ticks - 116444736000000000ull) / 10;
    std::string middle = ".";
    middle += std::to_string(::GetCurrentProcessId());
    middle += '_';
    middle += std::to_string(micros);
    middle += '_';
    middle += std::to_string(++m_sequence);
    middle += '.';
    std::u16string name = path;
    name.append(middle.begin(), middle.end());
    name += suffix;
    return name;
}

} // namespace win32
