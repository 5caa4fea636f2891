#include "app/egress/journal/egress_journal_errors.h"
#include "app/egress/journal/egress_journal_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace {

using namespace std::chrono_literals;

struct Failure {
    QString kind; // "filesystem", "format", "state", "none"
    QString message;
    std::optional<QString> path;
    std::optional<EgressJournalOsError> os;
};

Failure failureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const EgressJournalFileSystemError& error) {
        return { QStringLiteral("filesystem"), error.message(), error.path(), error.osError() };
    } catch (const EgressJournalFormatError& error) {
        return { QStringLiteral("format"), error.message(), {}, {} };
    } catch (const EgressJournalStateError& error) {
        return { QStringLiteral("state"), error.message(), {}, {} };
    }
    return { QStringLiteral("none"), {}, {}, {} };
}

mode_t modeOf(const QString& path)
{
    struct stat facts;
    if (::lstat(QFile::encodeName(path).constData(), &facts) != 0)
        return 0;
    return facts.st_mode & 07777;
}

class EgressJournalFilesTest : public ::testing::Test {
protected:
    QString journalDir() const { return m_root.filePath(QStringLiteral("data/zyn-rt/transactional-egress")); }
    QString journalFile() const { return journalDir() + QStringLiteral("/transactional-egress-intent-v1.json"); }
    QStringList entries() const
    {
        return QDir(journalDir()).entryList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    EgressJournalFiles files(EgressJournalFiles::Rename rename = {}, EgressJournalFiles::SyncDirectory sync = {})
    {
        return EgressJournalFiles({ 1700000000000001, [this](Duration d) { onPause(d); }, std::move(rename), {}, std::move(sync) });
    }

    Json runSection(const std::function<Json(JournalSection&)>& action, EgressJournalFiles::Rename rename = {})
    {
        EgressJournalFiles layer = files(std::move(rename));
        return layer.runLockedJournalSection(journalFile(), action);
    }

    void write(const QByteArray& bytes)
    {
        runSection([&](JournalSection& s) {
            s.replace(bytes, 65536, QStringLiteral("mismatch"));
            return Json();
        });
    }

    std::optional<QByteArray> read(qsizetype limit = 65536)
    {
        std::optional<QByteArray> bytes;
        runSection([&](JournalSection& s) {
            bytes = s.read(limit);
            return Json();
        });
        return bytes;
    }

    void onPause(Duration d)
    {
        pauses.push_back(d);
        if (pauseHook)
            pauseHook();
    }

    std::vector<Duration> pauses;
    std::function<void()> pauseHook;
    QTemporaryDir m_tmp; // before the members that name it
    QDir m_root { m_tmp.path() };
};

TEST_F(EgressJournalFilesTest, AReplaceIsPrivateReadsBackAndLeavesNoTemporaryFile)
{
    write(QByteArray("first"));
    write(QByteArray("second"));
    EXPECT_EQ(read(), QByteArray("second"));
    EXPECT_EQ(entries(),
        (QStringList {
            QStringLiteral("transactional-egress-intent-v1.json"), QStringLiteral("transactional-egress-intent-v1.json.lock") }));
    EXPECT_EQ(modeOf(journalDir()), 0700u);
    EXPECT_EQ(modeOf(m_root.filePath(QStringLiteral("data/zyn-rt"))), 0700u);
    EXPECT_EQ(modeOf(journalFile()), 0600u);
    EXPECT_EQ(modeOf(journalFile() + QStringLiteral(".lock")), 0600u);

    // A widened directory and lock file get their private modes back on the next operation.
    ::chmod(QFile::encodeName(journalDir()).constData(), 0777);
    ::chmod(QFile::encodeName(journalFile() + QStringLiteral(".lock")).constData(), 0666);
    EXPECT_EQ(read(), QByteArray("second"));
    EXPECT_EQ(modeOf(journalDir()), 0700u);
    EXPECT_EQ(modeOf(journalFile() + QStringLiteral(".lock")), 0600u);

    // A missing file reads as absent; clearing removes it and leaves no removed copy.
    runSection([](JournalSection& s) {
        s.clear();
        return Json();
    });
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_EQ(entries(), QStringList { QStringLiteral("transactional-egress-intent-v1.json.lock") });
}

// Each rename (into place, aside for quarantine, aside for a clear) is followed by the sync of
// its directory before the operation returns: without it a power cut can undo the rename.
TEST_F(EgressJournalFilesTest, EveryRenameIsFollowedByTheDirectorysSync)
{
    write(QByteArray("seed"));
    QFile file(journalFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)); // of impossible size: set aside
    file.close();
    QStringList steps;
    const auto rename = [&](int fd, const QByteArray& from, const QByteArray& to, bool noReplace) {
        const QByteArray kind = to.endsWith(".quarantined") ? "aside" : to.endsWith(".cleared") ? "cleared" : to;
        steps << QStringLiteral("rename ") + QString::fromLatin1(kind);
        return ::renameat2(fd, from.constData(), fd, to.constData(), noReplace ? RENAME_NOREPLACE : 0);
    };
    const auto sync = [&](int fd) {
        steps << QStringLiteral("sync");
        return ::fsync(fd);
    };
    EgressJournalFiles layer = files(rename, sync);
    layer.runLockedJournalSection(journalFile(), [](JournalSection& s) {
        s.replace(QByteArray("fresh"), 65536, QStringLiteral("mismatch"));
        s.clear();
        return Json();
    });
    EXPECT_EQ(steps,
        (QStringList { QStringLiteral("rename aside"), QStringLiteral("sync"), QStringLiteral("rename transactional-egress-intent-v1.json"),
            QStringLiteral("sync"), QStringLiteral("rename cleared"), QStringLiteral("sync") }));

    // A directory that cannot be synced fails the write.
    steps.clear();
    EgressJournalFiles failing = files(rename, [](int) {
        errno = EIO;
        return -1;
    });
    EXPECT_THROW(failing.runLockedJournalSection(journalFile(),
                     [](JournalSection& s) {
                         s.replace(QByteArray("again"), 65536, QStringLiteral("mismatch"));
                         return Json();
                     }),
        EgressJournalFileSystemError);
}

TEST_F(EgressJournalFilesTest, LinksAndNonDirectoriesOnThePathAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(QDir&)> arrange;
        const char* message;
        const char* pathSuffix;
    };
    const Case cases[] = {
        { "journal directory is a link",
            [](QDir& root) {
                root.mkpath(QStringLiteral("elsewhere"));
                root.mkpath(QStringLiteral("data/zyn-rt"));
                QFile::link(root.filePath(QStringLiteral("elsewhere")), root.filePath(QStringLiteral("data/zyn-rt/transactional-egress")));
            },
            "transactional egress directory chain contains a reparse point", "data/zyn-rt/transactional-egress" },
        { "an ancestor is a link",
            [](QDir& root) {
                root.mkpath(QStringLiteral("elsewhere/transactional-egress"));
                root.mkpath(QStringLiteral("data"));
                QFile::link(root.filePath(QStringLiteral("elsewhere")), root.filePath(QStringLiteral("data/zyn-rt")));
            },
            "transactional egress directory chain contains a reparse point", "data/zyn-rt" },
        { "an ancestor is a file",
            [](QDir& root) {
                root.mkpath(QStringLiteral("data"));
                QFile file(root.filePath(QStringLiteral("data/zyn-rt")));
                file.open(QIODevice::WriteOnly);
            },
            "transactional egress path component is not a directory", "data/zyn-rt" },
        { "the journal file is a link",
            [](QDir& root) {
                root.mkpath(QStringLiteral("data/zyn-rt/transactional-egress"));
                QFile target(root.filePath(QStringLiteral("target")));
                target.open(QIODevice::WriteOnly);
                target.write("{}");
                target.close();
                QFile::link(root.filePath(QStringLiteral("target")),
                    root.filePath(QStringLiteral("data/zyn-rt/transactional-egress/transactional-egress-intent-v1.json")));
            },
            "transactional egress handle must not be a reparse point",
            "data/zyn-rt/transactional-egress/transactional-egress-intent-v1.json" },
        { "the lock file is a link",
            [](QDir& root) {
                root.mkpath(QStringLiteral("data/zyn-rt/transactional-egress"));
                QFile::link(root.filePath(QStringLiteral("target")),
                    root.filePath(QStringLiteral("data/zyn-rt/transactional-egress/transactional-egress-intent-v1.json.lock")));
            },
            "transactional egress handle must not be a reparse point",
            "data/zyn-rt/transactional-egress/transactional-egress-intent-v1.json.lock" },
    };
    for (const Case& c : cases) {
        QDir root(m_root.filePath(QString::fromLatin1(c.name)));
        root.mkpath(QStringLiteral("."));
        c.arrange(root);
        EgressJournalFiles layer = files();
        const Failure failure = failureOf([&] {
            layer.runLockedJournalSection(
                root.filePath(QStringLiteral("data/zyn-rt/transactional-egress/transactional-egress-intent-v1.json")),
                [](JournalSection& s) {
                    s.read(65536);
                    return Json();
                });
        });
        EXPECT_EQ(failure.kind, QStringLiteral("filesystem")) << c.name;
        EXPECT_EQ(failure.message, QString::fromLatin1(c.message)) << c.name;
        EXPECT_EQ(failure.path, root.filePath(QString::fromLatin1(c.pathSuffix))) << c.name;
        // Nothing was written through the link.
        EXPECT_FALSE(
            QFile::exists(root.filePath(QStringLiteral("elsewhere/transactional-egress/transactional-egress-intent-v1.json.lock"))))
            << c.name;
    }
}

TEST_F(EgressJournalFilesTest, AFileOfImpossibleSizeIsSetAsideAndTheWriteGoesOn)
{
    struct Case {
        const char* name;
        QByteArray content;
    };
    const Case cases[] = { { "empty", QByteArray() }, { "65,537 bytes", QByteArray(65537, 'x') } };
    for (const Case& c : cases) {
        QDir(journalDir()).removeRecursively();
        write(QByteArray("seed"));
        QFile file(journalFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.content);
        file.close();

        write(QByteArray("fresh"));
        EXPECT_EQ(read(), QByteArray("fresh")) << c.name;
        const QStringList aside = QDir(journalDir()).entryList({ QStringLiteral("*.quarantined") }, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << c.name;
        QFile kept(QDir(journalDir()).filePath(aside.first()));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), c.content) << c.name;
    }
    // A file within its limit is never set aside: 65,536 bytes read whole.
    write(QByteArray(65536, 'y'));
    EXPECT_EQ(read()->size(), 65536);
}

TEST_F(EgressJournalFilesTest, LeftoversOfDeadWritersAreDeletedUnderTheLock)
{
    write(QByteArray("ledger"));
    const QStringList leftovers { QStringLiteral("transactional-egress-intent-v1.json.4242_1700000000000000_1.tmp"),
        QStringLiteral("transactional-egress-intent-v1.json.4242_1700000000000000_2.cleared") };
    const QStringList kept { QStringLiteral("transactional-egress-selected-node-v1.json.4242_1_1.tmp"),
        QStringLiteral("transactional-egress-intent-v1.json.notes.tmp") };
    for (const QString& name : leftovers + kept) {
        QFile file(QDir(journalDir()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    EXPECT_EQ(read(), QByteArray("ledger"));
    const QStringList after = entries();
    for (const QString& name : leftovers)
        EXPECT_FALSE(after.contains(name)) << name.toStdString();
    for (const QString& name : kept)
        EXPECT_TRUE(after.contains(name)) << name.toStdString();
}

TEST_F(EgressJournalFilesTest, AFailedRenameLeavesTheOldFileAndNoTemporaryFile)
{
    write(QByteArray("old"));
    struct Case {
        const char* name;
        int error;
        int attempts;
        std::vector<Duration> pauses;
    };
    const Case cases[] = {
        { "busy target, retried", EBUSY, 8, { 20ms, 40ms, 60ms, 80ms, 100ms, 120ms, 140ms } },
        { "other device, not retried", EXDEV, 1, {} },
    };
    for (const Case& c : cases) {
        pauses.clear();
        int attempts = 0;
        const int code = c.error;
        const Failure failure = failureOf([&] {
            runSection(
                [](JournalSection& s) {
                    s.replace(QByteArray("new"), 65536, QStringLiteral("mismatch"));
                    return Json();
                },
                [&attempts, code](int, const QByteArray&, const QByteArray&, bool) {
                    ++attempts;
                    errno = code;
                    return -1;
                });
        });
        EXPECT_EQ(failure.message, QStringLiteral("durable egress intent rename failed")) << c.name;
        EXPECT_EQ(failure.path, journalFile()) << c.name;
        EXPECT_EQ(failure.os, (EgressJournalOsError { QStringLiteral("renameat failed"), c.error })) << c.name;
        EXPECT_EQ(attempts, c.attempts) << c.name;
        EXPECT_EQ(pauses, c.pauses) << c.name;
        EXPECT_EQ(read(), QByteArray("old")) << c.name;
        EXPECT_EQ(entries().filter(QStringLiteral(".tmp")), QStringList()) << c.name;
    }
}

TEST_F(EgressJournalFilesTest, AForeignOwnerAnywhereOnThePathIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    write(QByteArray("ledger"));
    struct Case {
        const char* name;
        QString path;
    };
    const Case cases[] = {
        { "journal file", journalFile() },
        { "journal directory", journalDir() },
        { "ancestor", m_root.filePath(QStringLiteral("data")) },
    };
    for (const Case& c : cases) {
        const QByteArray native = QFile::encodeName(c.path);
        ASSERT_EQ(::chown(native.constData(), 65534, 65534), 0);
        const Failure failure = failureOf([&] { read(); });
        EXPECT_EQ(failure.message, QStringLiteral("transactional egress path has a foreign owner")) << c.name;
        EXPECT_EQ(failure.path, c.path) << c.name;
        ASSERT_EQ(::chown(native.constData(), 0, 0), 0);
    }
    EXPECT_EQ(read(), QByteArray("ledger"));
}

// A child process that holds the journal's lock until told to let go.
class LockHolder {
public:
    explicit LockHolder(const QString& lockPath)
    {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        const QByteArray path = QFile::encodeName(lockPath);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only the parent may hold the write end, or the child never sees it close.
            ::close(release[1]);
            ::close(ready[0]);
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT, 0600);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char dummy;
            (void)!::read(release[0], &dummy, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char ok = 'n';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        m_holding = ok == 'y';
    }
    ~LockHolder() { letGo(); }

    bool holding() const { return m_holding; }

    // Ends the child and waits for it, so its lock is gone.
    void letGo()
    {
        if (m_pid <= 0)
            return;
        ::close(m_release);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_holding = false;
};

TEST_F(EgressJournalFilesTest, ALockHeldElsewhereIsWaitedFor120AttemptsThenRefused)
{
    write(QByteArray("ledger"));
    LockHolder holder(journalFile() + QStringLiteral(".lock"));
    ASSERT_TRUE(holder.holding());

    const Failure failure = failureOf([&] { read(); });
    EXPECT_EQ(failure.message, QStringLiteral("transactional egress lock acquisition failed"));
    EXPECT_EQ(failure.path, journalFile() + QStringLiteral(".lock"));
    EXPECT_EQ(failure.os, (EgressJournalOsError { QStringLiteral("flock failed"), EWOULDBLOCK }));
    EXPECT_EQ(pauses, std::vector<Duration>(119, 25ms));

    // Released during the wait: the next attempt takes it.
    pauses.clear();
    pauseHook = [&] {
        if (pauses.size() == 40)
            holder.letGo();
    };
    EXPECT_EQ(read(), QByteArray("ledger"));
    EXPECT_EQ(pauses.size(), 40u);
}

} // namespace
