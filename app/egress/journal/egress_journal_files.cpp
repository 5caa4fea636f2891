#include "app/egress/journal/egress_journal_files.h"

#include "app/egress/journal/egress_journal_errors.h"
#include "app/platform/directory_entries.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

constexpr int kLockAttempts = 120;
constexpr Duration kLockPause { 25 };
constexpr int kRenameAttempts = 8;
constexpr Duration kRenamePauseStep { 20 };
constexpr qsizetype kClearReadLimit = 65536;
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

const QString kForeignOwner = QStringLiteral("transactional egress path has a foreign owner");
const QString kHandleReparse = QStringLiteral("transactional egress handle must not be a reparse point");
const QString kNotRegular = QStringLiteral("transactional egress handle is not a regular file");

// A journal file that is empty or larger than its limit: no writer of ours leaves one.
class ImpossibleSizeError : public EgressJournalFormatError {
public:
    ImpossibleSizeError()
        : EgressJournalFormatError(QStringLiteral("invalid transactional egress file size"))
    {
    }
};

[[noreturn]] void fsFail(const QString& message, const std::optional<QString>& path, const char* call, int code)
{
    throw EgressJournalFileSystemError(message, path, EgressJournalOsError { QLatin1StringView(call) + QStringLiteral(" failed"), code });
}

[[noreturn]] void fsFail(const QString& message, const std::optional<QString>& path)
{
    throw EgressJournalFileSystemError(message, path);
}

int defaultRename(int directoryFd, const QByteArray& from, const QByteArray& to, bool noReplace)
{
    return ::renameat2(directoryFd, from.constData(), directoryFd, to.constData(), noReplace ? RENAME_NOREPLACE : 0);
}

bool existsAt(int directoryFd, const QByteArray& name)
{
    struct stat facts;
    return ::fstatat(directoryFd, name.constData(), &facts, AT_SYMLINK_NOFOLLOW) == 0;
}

QString childPath(const QString& directory, const QString& name)
{
    return directory.endsWith(QLatin1Char('/')) ? directory + name : directory + QLatin1Char('/') + name;
}

// Reads exactly size bytes from the current offset.
QByteArray readExactly(int fd, qsizetype size, const QString& path)
{
    QByteArray bytes(size, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, bytes.data() + done, size_t(size - done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fsFail(QStringLiteral("transactional egress file read failed"), path, "read", errno);
        }
        if (got == 0)
            throw EgressJournalFormatError(QStringLiteral("transactional egress file truncated"));
        done += got;
    }
    return bytes;
}

// Visits every byte, so how long it takes says nothing about where the first difference is.
bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

EgressJournalFiles::EgressJournalFiles(Options options)
    : m_options(std::move(options))
    , m_owner(m_options.owner.value_or(::geteuid()))
{
    if (!m_options.rename)
        m_options.rename = defaultRename;
    if (!m_options.syncDirectory)
        m_options.syncDirectory = [](int directoryFd) { return ::fsync(directoryFd); };
}

void EgressJournalFiles::pause(Duration duration)
{
    if (m_options.pause)
        m_options.pause(duration);
    else
        std::this_thread::sleep_for(duration);
}

QByteArray EgressJournalFiles::journalTempName(const QByteArray& fileName, const char* suffix)
{
    ++m_sequence;
    return fileName + '.' + QByteArray::number(qint64(::getpid())) + '_' + QByteArray::number(m_options.wallMicros) + '_'
        + QByteArray::number(m_sequence) + '.' + suffix;
}

void EgressJournalFiles::protectJournalPath(int fd, const QString& path, mode_t mode)
{
    struct stat facts;
    if (::fstat(fd, &facts) != 0)
        fsFail(QStringLiteral("transactional egress handle attributes unavailable"), path, "fstat", errno);
    if (facts.st_uid != m_owner)
        fsFail(kForeignOwner, path);
    if ((facts.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
        fsFail(QStringLiteral("transactional egress private DACL application failed"), path, "fchmod", errno);
}

void EgressJournalFiles::flushDirectory(int directoryFd, const QString& path)
{
    if (m_options.syncDirectory(directoryFd) != 0)
        fsFail(QStringLiteral("transactional egress directory flush failed"), path, "fsync", errno);
}

UniqueFd EgressJournalFiles::openDirectoryChain(const QString& directory, bool create)
{
    const QString absolute = QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        fsFail(QStringLiteral("transactional egress directory guard open failed"), QStringLiteral("/"), "open", errno);
    QString currentPath = QStringLiteral("/");
    const QStringList components = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < components.size(); ++i) {
        const bool last = i == components.size() - 1;
        const QByteArray name = QFile::encodeName(components[i]);
        const QString path = childPath(currentPath, components[i]);

        struct stat facts;
        bool created = false;
        if (::fstatat(current.get(), name.constData(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error != ENOENT)
                fsFail(QStringLiteral("transactional egress path attributes unavailable"), path, "fstatat", error);
            if (!create)
                fsFail(QStringLiteral("transactional egress directory guard open failed"), path, "openat", error);
            if (::mkdirat(current.get(), name.constData(), kDirectoryMode) != 0 && errno != EEXIST)
                fsFail(QStringLiteral("transactional egress private directory creation failed"), path, "mkdirat", errno);
            created = true;
            flushDirectory(current.get(), currentPath);
            if (::fstatat(current.get(), name.constData(), &facts, AT_SYMLINK_NOFOLLOW) != 0)
                fsFail(QStringLiteral("transactional egress path attributes unavailable"), path, "fstatat", errno);
        }
        if (created && (S_ISLNK(facts.st_mode) || !S_ISDIR(facts.st_mode)))
            fsFail(QStringLiteral("transactional egress private directory is unsafe"), path);
        if (S_ISLNK(facts.st_mode))
            fsFail(QStringLiteral("transactional egress directory chain contains a reparse point"), path);
        if (!S_ISDIR(facts.st_mode))
            fsFail(QStringLiteral("transactional egress path component is not a directory"), path);
        // Above the journal's own directories only the system or this user may own a component.
        const bool ownOnly = last || created;
        if (facts.st_uid != m_owner && (ownOnly || facts.st_uid != 0))
            fsFail(kForeignOwner, path);

        UniqueFd next(::openat(current.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            const int error = errno;
            if (error == ELOOP)
                fsFail(QStringLiteral("transactional egress directory chain contains a reparse point"), path);
            if (error == ENOTDIR)
                fsFail(QStringLiteral("transactional egress path component is not a directory"), path);
            fsFail(QStringLiteral("transactional egress directory guard open failed"), path, "openat", error);
        }
        // What was opened must be what was inspected: a component swapped in between is refused.
        struct stat opened;
        if (::fstat(next.get(), &opened) != 0 || !S_ISDIR(opened.st_mode) || opened.st_dev != facts.st_dev || opened.st_ino != facts.st_ino)
            fsFail(QStringLiteral("transactional egress guarded component is not a plain directory"), path);
        if (created || last)
            protectJournalPath(next.get(), path, kDirectoryMode);
        current = std::move(next);
        currentPath = path;
    }
    return current;
}

void EgressJournalFiles::ensurePrivateDirectory(const QString& directory)
{
    openDirectoryChain(directory, true);
}

UniqueFd EgressJournalFiles::acquireJournalLock(int directoryFd, const QByteArray& lockName, const QString& lockPath)
{
    for (int attempt = 1;; ++attempt) {
        UniqueFd fd(::openat(directoryFd, lockName.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
        if (!fd.valid()) {
            if (errno == ELOOP)
                fsFail(kHandleReparse, lockPath);
            fsFail(QStringLiteral("transactional egress lock file open failed"), lockPath, "openat", errno);
        }
        struct stat facts;
        if (::fstat(fd.get(), &facts) != 0)
            fsFail(QStringLiteral("transactional egress handle attributes unavailable"), lockPath, "fstat", errno);
        if (!S_ISREG(facts.st_mode))
            fsFail(kNotRegular, lockPath);
        protectJournalPath(fd.get(), lockPath, kFileMode);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return fd;
        const int error = errno;
        if (error != EWOULDBLOCK || attempt == kLockAttempts)
            fsFail(QStringLiteral("transactional egress lock acquisition failed"), lockPath, "flock", error);
        fd.reset();
        pause(kLockPause);
    }
}

void EgressJournalFiles::sweepLeftovers(int directoryFd, const QByteArray& fileName)
{
    const auto names = directoryEntryNames(directoryFd);
    if (!names)
        return;
    const QRegularExpression leftover(QStringLiteral("\\A") + QRegularExpression::escape(QFile::decodeName(fileName))
        + QStringLiteral("\\.[0-9]+_[0-9]+_[0-9]+\\.(tmp|cleared)\\z"));
    for (const QByteArray& name : *names) {
        if (!leftover.match(QFile::decodeName(name)).hasMatch())
            continue;
        struct stat facts;
        if (::fstatat(directoryFd, name.constData(), &facts, AT_SYMLINK_NOFOLLOW) == 0
            && (S_ISREG(facts.st_mode) || S_ISLNK(facts.st_mode)))
            ::unlinkat(directoryFd, name.constData(), 0);
    }
}

Json EgressJournalFiles::runLockedJournalSection(const QString& journalFilePath, const std::function<Json(JournalSection&)>& action)
{
    const QFileInfo file(QDir::cleanPath(QFileInfo(journalFilePath).absoluteFilePath()));
    const QString directoryPath = file.absolutePath();
    const QByteArray fileName = QFile::encodeName(file.fileName());
    const QString lockPath = file.absoluteFilePath() + QStringLiteral(".lock");

    UniqueFd directory = openDirectoryChain(directoryPath, true);
    UniqueFd lock = acquireJournalLock(directory.get(), fileName + ".lock", lockPath);
    const auto release = [&lock] {
        const int unlocked = ::flock(lock.get(), LOCK_UN);
        const int error = errno;
        lock.reset();
        if (unlocked != 0)
            fsFail(QStringLiteral("transactional egress lock release failed"), std::nullopt, "flock", error);
    };

    Json result;
    try {
        sweepLeftovers(directory.get(), fileName);
        JournalSection section(*this, directory.get(), file.absoluteFilePath(), fileName);
        result = action(section);
    } catch (...) {
        release();
        throw;
    }
    release();
    return result;
}

std::optional<QByteArray> EgressJournalFiles::readJournalFile(int directoryFd, const QByteArray& name, const QString& path, qsizetype limit)
{
    UniqueFd fd(::openat(directoryFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT)
            return std::nullopt;
        if (error == ELOOP)
            fsFail(kHandleReparse, path);
        fsFail(QStringLiteral("transactional egress file open failed"), path, "openat", error);
    }
    struct stat facts;
    if (::fstat(fd.get(), &facts) != 0)
        fsFail(QStringLiteral("transactional egress file size unavailable"), path, "fstat", errno);
    if (!S_ISREG(facts.st_mode))
        fsFail(kNotRegular, path);
    if (facts.st_uid != m_owner)
        fsFail(kForeignOwner, path);
    if (facts.st_size < 1 || facts.st_size > limit)
        throw ImpossibleSizeError();
    return readExactly(fd.get(), qsizetype(facts.st_size), path);
}

void EgressJournalFiles::writeNewJournalFile(int directoryFd, const QByteArray& tempName, const QString& tempPath, const QByteArray& bytes)
{
    UniqueFd fd(::openat(directoryFd, tempName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.valid())
        fsFail(QStringLiteral("transactional egress file create-new failed"), tempPath, "openat", errno);
    protectJournalPath(fd.get(), tempPath, kFileMode);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd.get(), bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            fsFail(QStringLiteral("transactional egress file write failed"), tempPath, "write", errno);
        }
        if (wrote == 0)
            fsFail(QStringLiteral("transactional egress file write made no progress"), tempPath);
        done += wrote;
    }
    if (::fsync(fd.get()) != 0)
        fsFail(QStringLiteral("transactional egress file flush failed"), tempPath, "fsync", errno);
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        fsFail(QStringLiteral("transactional egress file rewind failed"), tempPath, "lseek", errno);
    if (!sameBytes(readExactly(fd.get(), bytes.size(), tempPath), bytes))
        throw EgressJournalStateError(QStringLiteral("transactional egress durable read-back mismatch"));
}

void EgressJournalFiles::installJournalFile(
    int directoryFd, const QByteArray& tempName, const QByteArray& targetName, const QString& targetPath, bool replace)
{
    int error = 0;
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        if (m_options.rename(directoryFd, tempName, targetName, !replace) == 0) {
            flushDirectory(directoryFd, targetPath);
            return;
        }
        error = errno;
        // Only a target that is busy for a moment is worth another try.
        const bool transient = error == EBUSY || error == EAGAIN || error == EINTR;
        if (!transient || !existsAt(directoryFd, tempName) || attempt == kRenameAttempts)
            break;
        pause(kRenamePauseStep * attempt);
    }
    fsFail(QStringLiteral("durable egress intent rename failed"), targetPath, "renameat", error);
}

std::optional<QByteArray> JournalSection::read(qsizetype limit)
{
    try {
        return m_files.readJournalFile(m_directoryFd, m_fileName, m_filePath, limit);
    } catch (const ImpossibleSizeError&) {
        // Kept beside for diagnosis, out of the way of every later write.
        // An earlier copy set aside under the same name (same process, same moment) is kept too.
        int renamed = -1;
        QByteArray aside;
        for (int attempt = 0; attempt < 16 && renamed != 0; ++attempt) {
            aside = m_files.journalTempName(m_fileName, "quarantined");
            renamed = m_files.m_options.rename(m_directoryFd, m_fileName, aside, true);
            if (renamed != 0 && errno != EEXIST)
                break;
        }
        if (renamed != 0)
            fsFail(QStringLiteral("transactional egress file quarantine failed"), m_filePath, "renameat", errno);
        m_files.m_quarantined.append(aside);
        m_files.flushDirectory(m_directoryFd, m_filePath);
        return std::nullopt;
    }
}

void JournalSection::replace(const QByteArray& bytes, qsizetype limit, const QString& mismatchText)
{
    const QByteArray tempName = m_files.journalTempName(m_fileName, "tmp");
    const QString tempPath = QFileInfo(m_filePath).absolutePath() + QLatin1Char('/') + QFile::decodeName(tempName);
    try {
        m_files.writeNewJournalFile(m_directoryFd, tempName, tempPath, bytes);
        const bool replacing = read(limit).has_value();
        m_files.installJournalFile(m_directoryFd, tempName, m_fileName, m_filePath, replacing);
        const auto installed = m_files.readJournalFile(m_directoryFd, m_fileName, m_filePath, limit);
        if (!installed || !sameBytes(*installed, bytes))
            throw EgressJournalStateError(mismatchText);
    } catch (...) {
        ::unlinkat(m_directoryFd, tempName.constData(), 0);
        throw;
    }
    ::unlinkat(m_directoryFd, tempName.constData(), 0);
}

void JournalSection::clear()
{
    if (!read(kClearReadLimit))
        return;
    const QByteArray removed = m_files.journalTempName(m_fileName, "cleared");
    if (m_files.m_options.rename(m_directoryFd, m_fileName, removed, true) != 0)
        fsFail(QStringLiteral("durable egress intent clear failed"), m_filePath, "renameat", errno);
    ::unlinkat(m_directoryFd, removed.constData(), 0);
    m_files.flushDirectory(m_directoryFd, m_filePath);
}
