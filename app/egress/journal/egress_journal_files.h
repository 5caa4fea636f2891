#pragma once

// The only code that touches the journal files on disk. The journal directory is private (0700,
// owned by this user); every component of its path is opened from "/" downward without following
// links and checked for its owner, and all work happens relative to the directory's descriptor.
// Writers of one file exclude each other, in this process and others, by an exclusive lock on a
// companion ".lock" file. A file is replaced only by a new temporary file that is written,
// flushed, read back and compared, renamed over the old one, the directory flushed and the result
// read again.
//
// Files a crash leaves behind never block the journal: a journal file of
// impossible size (empty, or above its limit) is moved aside under a ".quarantined" name and
// treated as absent instead of failing every operation for good; and temporary and removed copies
// of earlier writers, which under the lock can only be leftovers of dead ones, are deleted when
// the lock is taken.
//
// Every failure is an EgressJournalFileSystemError, EgressJournalFormatError or
// EgressJournalStateError with the journal's text. The texts say "reparse point" for a symbolic
// link, and "private DACL" for the owner-only mode, as the journal's texts do on every platform.
//
// Threads: journal workers only; one EgressJournalFiles per worker.

#include "app/platform/unique_fd.h"
#include "app/runtime/clock.h"
#include "app/runtime/json.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

#include <functional>
#include <optional>

class EgressJournalFiles;

// The journal file of one locked section; valid only while its action runs.
class JournalSection {
public:
    const QString& filePath() const { return m_filePath; }

    // The file's bytes, absent when there is none (or it was of impossible size and moved aside).
    std::optional<QByteArray> read(qsizetype limit);
    // Writes bytes to a new temporary file and renames it over the journal file; the journal file
    // must then read back as bytes, else EgressJournalStateError(mismatchText).
    void replace(const QByteArray& bytes, qsizetype limit, const QString& mismatchText);
    // Removes the journal file when there is one.
    void clear();

private:
    friend class EgressJournalFiles;
    JournalSection(EgressJournalFiles& files, int directoryFd, QString filePath, QByteArray fileName)
        : m_files(files)
        , m_directoryFd(directoryFd)
        , m_filePath(std::move(filePath))
        , m_fileName(std::move(fileName))
    {
    }

    EgressJournalFiles& m_files;
    int m_directoryFd;
    QString m_filePath;
    QByteArray m_fileName;
};

class EgressJournalFiles {
public:
    // renameat(2) relative to directoryFd; noReplace refuses an existing target. 0, or -1 with errno.
    using Rename = std::function<int(int directoryFd, const QByteArray& from, const QByteArray& to, bool noReplace)>;
    // fsync(2) of the directory, which makes its renames durable. 0, or -1 with errno.
    using SyncDirectory = std::function<int(int directoryFd)>;

    struct Options {
        // Wall time in microseconds since the epoch, for temporary names.
        qint64 wallMicros = 0;
        // Blocks this thread between lock attempts and between rename attempts.
        std::function<void(Duration)> pause;
        // The rename; renameat2(2) unless given.
        Rename rename;
        // The user every journal file and directory must belong to; the effective user unless given.
        std::optional<uid_t> owner;
        // The directory's sync after each rename; fsync(2) unless given.
        SyncDirectory syncDirectory;
    };

    explicit EgressJournalFiles(Options options);

    // Creates what is missing of directory (0700) and makes the whole path safe and private.
    void ensurePrivateDirectory(const QString& directory);

    // Ensures the file's directory, takes the file's lock, deletes leftovers of dead writers, runs
    // action and releases the lock, also when action throws (a release error takes its place).
    Json runLockedJournalSection(const QString& journalFilePath, const std::function<Json(JournalSection&)>& action);

    // name + "." + pid + "_" + microseconds + "_" + sequence + "." + suffix.
    QByteArray journalTempName(const QByteArray& fileName, const char* suffix);

    // The names under which files of impossible size were set aside so far.
    const QList<QByteArray>& quarantined() const { return m_quarantined; }

private:
    friend class JournalSection;

    UniqueFd openDirectoryChain(const QString& directory, bool create);
    UniqueFd acquireJournalLock(int directoryFd, const QByteArray& lockName, const QString& lockPath);
    void sweepLeftovers(int directoryFd, const QByteArray& fileName);
    std::optional<QByteArray> readJournalFile(int directoryFd, const QByteArray& name, const QString& path, qsizetype limit);
    void writeNewJournalFile(int directoryFd, const QByteArray& tempName, const QString& tempPath, const QByteArray& bytes);
    void installJournalFile(
        int directoryFd, const QByteArray& tempName, const QByteArray& targetName, const QString& targetPath, bool replace);
    void flushDirectory(int directoryFd, const QString& path);
    // The fd's file must belong to the journal's user; fixes its mode to mode.
    void protectJournalPath(int fd, const QString& path, mode_t mode);
    void pause(Duration duration);

    Options m_options;
    uid_t m_owner;
    int m_sequence = 0;
    QList<QByteArray> m_quarantined;
};
