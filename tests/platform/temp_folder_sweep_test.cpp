// The sweeps of a shared temporary folder: only this user's own regular files and real
// directories by name, never through a link, never outside the folder.

#include "app/platform/temp_folder_sweep.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <utime.h>

using namespace Qt::StringLiterals;

namespace {

class TempFolderSweepTest : public ::testing::Test {
protected:
    QString in(const QString& name) const { return QDir(shared.path()).filePath(name); }
    QString outside(const QString& name) const { return QDir(elsewhere.path()).filePath(name); }

    static void write(const QString& path)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    static void age(const QString& path, qint64 secondsAgo)
    {
        const QByteArray p = QFile::encodeName(path);
        struct utimbuf times { };
        times.actime = times.modtime = QDateTime::currentSecsSinceEpoch() - secondsAgo;
        ASSERT_EQ(utime(p.constData(), &times), 0);
    }
    static bool exists(const QString& path) { return QFileInfo(path).exists() || QFileInfo(path).isSymLink(); }

    QTemporaryDir shared;
    QTemporaryDir elsewhere;
};

bool isAppTemp(const QString& name)
{
    return name.startsWith(u"tarnwell_"_s) && name.endsWith(u".tmp"_s);
}

TEST_F(TempFolderSweepTest, StaleOwnFilesGoAndLinksNeverLeadOutside)
{
    write(in(u"tarnwell_old.tmp"_s));
    age(in(u"tarnwell_old.tmp"_s), 25 * 3600);
    write(in(u"tarnwell_new.tmp"_s));
    age(in(u"tarnwell_new.tmp"_s), 23 * 3600);
    write(in(u"x.tmp"_s));
    age(in(u"x.tmp"_s), 25 * 3600);
    // A link with the right name pointing at an old file outside the folder.
    write(outside(u"victim"_s));
    age(outside(u"victim"_s), 25 * 3600);
    ASSERT_TRUE(QFile::link(outside(u"victim"_s), in(u"tarnwell_link.tmp"_s)));
    ASSERT_TRUE(QDir().mkdir(in(u"tarnwell_dir.tmp"_s)));

    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-24 * 3600);
    EXPECT_EQ(TempFolderSweep::removeOwnedFiles(shared.path(), isAppTemp, cutoff), 1);
    EXPECT_FALSE(exists(in(u"tarnwell_old.tmp"_s)));
    EXPECT_TRUE(exists(in(u"tarnwell_new.tmp"_s)));
    EXPECT_TRUE(exists(in(u"x.tmp"_s)));
    EXPECT_TRUE(exists(in(u"tarnwell_link.tmp"_s)));
    EXPECT_TRUE(exists(outside(u"victim"_s)));
    EXPECT_TRUE(exists(in(u"tarnwell_dir.tmp"_s)));
}

TEST_F(TempFolderSweepTest, MatchingDirectoriesGoWithTheirContentsButNothingALinkPointsAt)
{
    const QString dir = in(u"zyn_cfg_123"_s);
    ASSERT_TRUE(QDir().mkpath(dir + u"/nested"_s));
    write(dir + u"/config.json"_s);
    write(dir + u"/nested/deep.json"_s);
    // Inside the directory: links to a file and to a directory outside it.
    write(outside(u"keep.txt"_s));
    ASSERT_TRUE(QDir().mkdir(outside(u"keepdir"_s)));
    write(outside(u"keepdir/inner.txt"_s));
    ASSERT_TRUE(QFile::link(outside(u"keep.txt"_s), dir + u"/file_link"_s));
    ASSERT_TRUE(QFile::link(outside(u"keepdir"_s), dir + u"/nested/dir_link"_s));
    // A link named like the core's folder that points outside, and a plain file of that name.
    ASSERT_TRUE(QFile::link(elsewhere.path(), in(u"zyn_cfg_link"_s)));
    write(in(u"zyn_cfg_file"_s));

    EXPECT_EQ(TempFolderSweep::removeOwnedDirectories(shared.path(), [](const QString& n) { return n.startsWith(u"zyn_cfg_"_s); }), 1);
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(exists(in(u"zyn_cfg_link"_s)));
    EXPECT_TRUE(exists(in(u"zyn_cfg_file"_s)));
    EXPECT_TRUE(exists(outside(u"keep.txt"_s)));
    EXPECT_TRUE(exists(outside(u"keepdir/inner.txt"_s)));
}

TEST_F(TempFolderSweepTest, AFolderThatCannotBeOpenedDeletesNothing)
{
    EXPECT_EQ(TempFolderSweep::removeOwnedFiles(in(u"missing"_s), isAppTemp), 0);
    EXPECT_EQ(TempFolderSweep::removeOwnedDirectories(in(u"missing"_s), isAppTemp), 0);
}

TEST(TempFolderSweepPlaces, TheRuntimeDirectoryComesFirst)
{
    QTemporaryDir runtime;
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    EXPECT_EQ(TempFolderSweep::temporaryDirectory(), runtime.path());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path() + u"/gone"_s));
    EXPECT_EQ(TempFolderSweep::temporaryDirectory(), QDir::tempPath());
    qputenv("XDG_RUNTIME_DIR", previous);
}

} // namespace
