// Temporary files named after their writer's process: only those of a writer that no longer
// runs are leftovers; a live writer's, another instance's among them, are never touched.

#include "app/platform/writer_temporaries.h"
#include "tests/support/ended_process.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

using namespace WriterTemporaries;

QString named(qint64 pid, const char* rest)
{
    return QStringLiteral("preferences.json.tmp-") + QString::number(pid) + QLatin1Char('-') + QLatin1String(rest);
}

TEST(WriterTemporaries, TheNameCarriesTheWritersProcessId)
{
    const QString prefix = prefixFor(QStringLiteral("/data/preferences.json"));
    EXPECT_EQ(prefix, QStringLiteral("/data/preferences.json.tmp-") + QString::number(::getpid()) + QLatin1Char('-'));
    EXPECT_EQ(writerOf(QStringLiteral("preferences.json"), named(4242, "AbC123")), 4242);
    for (const char* name : { "preferences.json.tmp-AbC123", "preferences.json.tmp-42-", "preferences.json.tmp--AbC123",
             "preferences.json.tmp-4x2-AbC123", "preferences.json.tmp-0-AbC123", "preferences.json.tmp-12345678901-AbC123",
             "other.json.tmp-42-AbC123", "preferences.json.bak" })
        EXPECT_FALSE(writerOf(QStringLiteral("preferences.json"), QLatin1String(name))) << name;
}

TEST(WriterTemporaries, OnlyTheLeftoversOfEndedWritersAreNamed)
{
    QTemporaryDir dir;
    const qint64 ended = endedProcessId();
    ASSERT_FALSE(processRuns(ended));
    ASSERT_TRUE(processRuns(qint64(::getppid())));
    const QString endedOne = named(ended, "AbC123");
    const QString own = named(::getpid(), "Own123");
    const QString liveOther = named(::getppid(), "Live12");
    for (const QString& name : { endedOne, own, liveOther, QStringLiteral("preferences.json.tmp-AbC123"), QStringLiteral("other.json") }) {
        QFile file(QDir(dir.path()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QDir folder(dir.path());
    EXPECT_EQ(leftovers(folder, QStringLiteral("preferences.json"), false), QStringList { endedOne });
    QStringList withOwn = leftovers(folder, QStringLiteral("preferences.json"), true);
    withOwn.sort();
    QStringList expected { endedOne, own };
    expected.sort();
    EXPECT_EQ(withOwn, expected);
}

} // namespace
