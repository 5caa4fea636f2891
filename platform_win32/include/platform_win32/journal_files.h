#pragma once

// The transactional egress journal's files on Windows. They live in a directory that only
// the current user and the system can open (a protected DACL, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;<user SID>)");
// every path that passes through a reparse point is refused; the directories of the path
// are held open without delete sharing while a section runs, so none can be moved away; the
// writers of one file exclude each other (and other processes) with a byte-range lock on a
// companion lock file; a file is replaced only by a new temporary file that is written,
// flushed and read back, then moved over the old one with a write-through rename.
//
// Threads: one JournalFiles per journal worker (it keeps the worker's temporary-name
// sequence and the user's SID); several workers may run at once.

#include "platform_win32/common.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace win32 {

// A file-system failure: its message, the path it names, the OS error behind it.
class JournalFileSystemError : public std::runtime_error {
public:
    JournalFileSystemError(const std::string& message, std::optional<std::u16string> path, std::optional<OsError> os)
        : std::runtime_error(message)
        , m_path(std::move(path))
        , m_os(std::move(os))
    {
    }
    const std::optional<std::u16string>& path() const { return m_path; }
    const std::optional<OsError>& os() const { return m_os; }

private:
    std::optional<std::u16string> m_path;
    std::optional<OsError> m_os;
};
// The bytes are not a journal file (size out of range, truncated).
class JournalFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A written file did not read back as written.
class JournalStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Handles on a directory and each ancestor, with list access and without delete sharing, so
// that none of them can be moved or deleted while it is held.
class DirectoryGuard {
public:
    DirectoryGuard() = default;
    explicit DirectoryGuard(std::vector<Handle> handles)
        : m_handles(std::move(handles))
    {
    }
    DirectoryGuard(DirectoryGuard&& other) noexcept;
    DirectoryGuard& operator=(DirectoryGuard&& other) noexcept;
    ~DirectoryGuard() { release(); }
    // Closes the handles, the deepest first.
    void release();
    std::size_t size() const { return m_handles.size(); }

private:
    std::vector<Handle> m_handles; // root first
};

// An exclusive lock over the whole range of a lock file.
class JournalLock {
public:
    JournalLock() = default;
    explicit JournalLock(Handle file)
        : m_file(file)
    {
    }
    JournalLock(JournalLock&& other) noexcept;
    JournalLock& operator=(JournalLock&& other) noexcept;
    // Releases quietly; call release() to learn about a failed unlock.
    ~JournalLock();
    // UnlockFileEx then CloseHandle; a failed unlock (after the close) throws
    // "transactional egress lock release failed".
    void release();
    bool held() const { return m_file != 0; }

private:
    Handle m_file = 0;
};

class JournalFiles {
public:
    struct Limits {
        int lockAttempts = 120;
        std::chrono::milliseconds lockPause { 25 };
        int renameAttempts = 8;
        std::chrono::milliseconds renameStep { 20 };
    };

    JournalFiles();
    explicit JournalFiles(Limits limits);

    void ensurePrivateDirectory(const std::u16string& directory);
    DirectoryGuard openDirectoryGuard(const std::u16string& directory);
    JournalLock acquireJournalLock(const std::u16string& lockPath);
    // ensurePrivateDirectory of the file's directory, its guard and the file's ".lock", the
    // action, then the lock and the guard released (an error of a release takes the
    // action's place).
    template <typename Action> auto runLockedJournalSection(const std::u16string& file, Action action) -> decltype(action());

    void protectJournalPath(const std::u16string& path);
    std::optional<Bytes> readJournalFile(const std::u16string& path, std::uint64_t limit);
    void writeNewJournalFile(const std::u16string& temporaryPath, const Bytes& bytes);
    void installJournalFile(const std::u16string& temporaryPath, const std::u16string& target, bool replace);
    void replaceJournalFile(const std::u16string& path, const Bytes& bytes, std::uint64_t limit, const std::string& mismatchText);
    void clearJournalFile(const std::u16string& path);
    // "<path>.<pid>_<microseconds since 1970>_<sequence>.<suffix>", the sequence counting from 1.
    std::u16string journalTempPath(const std::u16string& path, const std::u16string& suffix);

    // The process token's user as an SID string, read once per object.
    const std::u16string& currentUserSid();
    // The private DACL in SDDL.
    std::u16string privateSecurityDescriptor();

    static std::u16string parentDirectory(const std::u16string& path);

private:
    void chainTest(const std::u16string& directory);
    Limits m_limits;
    std::uint64_t m_sequence = 0;
    std::u16string m_sid;
};

template <typename Action> auto JournalFiles::runLockedJournalSection(const std::u16string& file, Action action) -> decltype(action())
{
    const std::u16string directory = parentDirectory(file);
    ensurePrivateDirectory(directory);
    DirectoryGuard guard = openDirectoryGuard(directory);
    JournalLock lock = acquireJournalLock(file + u".lock");
    // The releases run also after a failed action; a failing release reports instead.
    struct Releases {
        JournalLock& lock;
        DirectoryGuard& guard;
        void run()
        {
            try {
                lock.release();
            } catch (...) {
                guard.release();
                throw;
            }
            guard.release();
        }
    } releases { lock, guard };
    if constexpr (std::is_void_v<decltype(action())>) {
        try {
            action();
        } catch (...) {
            releases.run();
            throw;
        }
        releases.run();
    } else {
        std::optional<decltype(action())> result;
        try {
            result.emplace(action());
        } catch (...) {
            releases.run();
            throw;
        }
        releases.run();
        return std::move(*result);
    }
}

} // namespace win32
