#include "app/startup/temp_file_cleaner.h"
#include "tests/support/await_task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <utime.h>

using namespace Qt::StringLiterals;

namespace {

void writeAged(const QString& path, qint64 secondsAgo)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    struct utimbuf times { };
    times.actime = times.modtime = QDateTime::currentSecsSinceEpoch() - secondsAgo;
    ASSERT_EQ(utime(QFile::encodeName(path).constData(), &times), 0);
}

TEST(TempFileCleanerTest, DeletesOnlyTheApplicationsFilesOlderThanADay)
{
    QTemporaryDir dir;
    writeAged(dir.filePath(u"tarnwell_x.tmp"_s), 25 * 3600);
    writeAged(dir.filePath(u"tarnwell_y.tmp"_s), 23 * 3600);
    writeAged(dir.filePath(u"x.tmp"_s), 25 * 3600);
    TempFileCleaner cleaner([&dir] { return dir.path(); });
    EXPECT_EQ(awaitFuture(cleaner.cleanupStale()), 1);
    EXPECT_FALSE(QFile::exists(dir.filePath(u"tarnwell_x.tmp"_s)));
    EXPECT_TRUE(QFile::exists(dir.filePath(u"tarnwell_y.tmp"_s)));
    EXPECT_TRUE(QFile::exists(dir.filePath(u"x.tmp"_s)));
}

} // namespace
