#include "app/bundles/confirmed_journal_store.h"

#include "app/runtime/app_error.h"
#include "tests/support/ended_process.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

const QString kScope = QString(64, QLatin1Char('a'));

Json envelope(int sequence)
{
    return Json { { "bundle_id", "b-" + std::to_string(sequence) }, { "payload_kind", "flow_persona" }, { "sequence", sequence } };
}

class ConfirmedJournalStoreTest : public ::testing::Test {
protected:
    QString directory() const { return dir.filePath(QStringLiteral("bundle_runtime_confirmed")); }
    QString file() const { return directory() + QLatin1Char('/') + kScope + QStringLiteral(".json"); }
    void writeRaw(const QByteArray& bytes)
    {
        QDir().mkpath(directory());
        QFile out(file());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    QStringList leftovers() const { return QDir(directory()).entryList(QDir::Files); }

    QTemporaryDir dir;
    bool failRename = false;
    bool failSync = false;
    // What reached the disk, in order: "rename <target name>" and "sync <directory>".
    QStringList steps;
    ConfirmedJournalStore store {
        directory(),
        [this](const QString& from, const QString& to, QString& error) {
            if (failRename) {
                error = QStringLiteral("scripted");
                return false;
            }
            steps << QStringLiteral("rename ") + QFileInfo(to).fileName();
            return QFile::rename(from, to) || (QFile::remove(to) && QFile::rename(from, to));
        },
        [this](const QString& synced, QString& error) {
            steps << QStringLiteral("sync ") + synced;
            if (failSync)
                error = QStringLiteral("scripted sync failure");
            return !failSync;
        },
    };
};

TEST_F(ConfirmedJournalStoreTest, WritesTheLastThirtyTwoAndReadsThemBackInOrder)
{
    QList<Json> forty;
    for (int i = 1; i <= 40; ++i)
        forty.append(envelope(i));
    store.write(kScope, forty);
    const std::optional<QList<Json>> back = store.read(kScope);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 32);
    EXPECT_EQ(back->first(), envelope(9));
    EXPECT_EQ(back->last(), envelope(40));
    EXPECT_EQ(leftovers(), QStringList { kScope + QStringLiteral(".json") });
    QFile raw(file());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_TRUE(raw.readAll().startsWith(R"({"version":1,"envelopes":[)"));
}

TEST_F(ConfirmedJournalStoreTest, ForeignOrOversizedFilesReadAsNone)
{
    const auto list = [](int n) {
        Json a = Json::array();
        for (int i = 0; i < n; ++i)
            a.push_back(envelope(i));
        return a;
    };
    const struct {
        QByteArray text;
        bool readable;
    } cases[] = {
        { compactJson(Json { { "version", 1 }, { "envelopes", list(32) } }), true },
        { compactJson(Json { { "version", 1 }, { "envelopes", list(33) } }), false },
        { compactJson(Json { { "version", 2 }, { "envelopes", list(1) } }), false },
        { R"({"version":1,"envelopes":[3]})", false },
        { R"({"version":1})", false },
        { "not json", false },
    };
    for (const auto& c : cases) {
        writeRaw(c.text);
        EXPECT_EQ(store.read(kScope).has_value(), c.readable) << c.text.left(60).constData();
    }
    QByteArray big = compactJson(Json { { "version", 1 }, { "envelopes", list(1) } });
    big.append(QByteArray(5242881 - big.size(), ' '));
    writeRaw(big);
    EXPECT_FALSE(store.read(kScope));
    big.chop(1);
    writeRaw(big);
    EXPECT_TRUE(store.read(kScope)) << "exactly 5 MiB is still read";
    QFile::remove(file());
    EXPECT_FALSE(store.read(kScope));
}

TEST_F(ConfirmedJournalStoreTest, AFailedRenameKeepsThePreviousJournalAndLeavesNoTemporaryFile)
{
    store.write(kScope, { envelope(1) });
    failRename = true;
    EXPECT_THROW(store.write(kScope, { envelope(2) }), AppError);
    EXPECT_EQ(store.read(kScope), (QList<Json> { envelope(1) }));
    EXPECT_EQ(leftovers(), QStringList { kScope + QStringLiteral(".json") });
}

// A rename is durable only once its directory is synced: an engaged kill switch's journal
// must not vanish with a power cut after the write returned.
TEST_F(ConfirmedJournalStoreTest, EveryRenameAndRemovalIsFollowedByTheDirectorysSync)
{
    store.write(kScope, { envelope(1) });
    store.write(kScope, { envelope(2) });
    store.remove(kScope);
    const QString name = kScope + QStringLiteral(".json");
    const QString sync = QStringLiteral("sync ") + directory();
    EXPECT_EQ(steps, (QStringList { QStringLiteral("rename ") + name, sync, QStringLiteral("rename ") + name, sync, sync }));

    // A directory that cannot be synced is a failed write, not a quiet success.
    failSync = true;
    try {
        store.write(kScope, { envelope(3) });
        FAIL() << "no error";
    } catch (const AppError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("scripted sync failure"));
    }
}

TEST_F(ConfirmedJournalStoreTest, TheNextWriteRemovesWhatAKilledWriterLeftButNotALiveWritersFile)
{
    const QString ended = QString::number(endedProcessId());
    const QString live = QString::number(::getppid());
    const QString name = kScope + QStringLiteral(".json");
    const QStringList left { name + QStringLiteral(".tmp-") + ended + QStringLiteral("-0"),
        name + QLatin1Char('.') + ended + QStringLiteral(".4.tmp") };
    const QStringList kept { name + QStringLiteral(".tmp-") + live + QStringLiteral("-0"),
        name + QLatin1Char('.') + live + QStringLiteral(".4.tmp"),
        QString(64, QLatin1Char('b')) + QStringLiteral(".json.tmp-") + ended + QStringLiteral("-0") };
    QDir().mkpath(directory());
    for (const QString& leftover : left + kept) {
        QFile out(QDir(directory()).filePath(leftover));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    }
    store.write(kScope, { envelope(1) });
    QStringList expected = kept;
    expected << name;
    expected.sort();
    EXPECT_EQ(leftovers(), expected);
    EXPECT_EQ(store.read(kScope), (QList<Json> { envelope(1) }));
}

TEST_F(ConfirmedJournalStoreTest, TooLargeAJournalIsRefusedBeforeAnythingIsTouched)
{
    store.write(kScope, { envelope(1) });
    Json huge = envelope(2);
    huge["payload"] = std::string(5 * 1024 * 1024, 'x');
    try {
        store.write(kScope, { huge });
        FAIL() << "no error";
    } catch (const AppError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("confirmed envelopes exceed kernel byte cap"));
    }
    EXPECT_EQ(store.read(kScope), (QList<Json> { envelope(1) }));
}

TEST_F(ConfirmedJournalStoreTest, OnlyLowerCaseDigestsNameAScope)
{
    const QString upper = QString(64, QLatin1Char('A'));
    for (const QString& scope : { upper, QString(63, QLatin1Char('a')), QStringLiteral("../") + QString(61, QLatin1Char('a')) }) {
        try {
            store.read(scope);
            FAIL() << scope.toStdString();
        } catch (const ArgumentError& error) {
            EXPECT_TRUE(error.message().contains(QStringLiteral("expected authentication digest")));
        }
        EXPECT_THROW(store.write(scope, {}), ArgumentError);
        EXPECT_THROW(store.remove(scope), ArgumentError);
    }
    store.write(kScope, {});
    store.remove(kScope);
    EXPECT_FALSE(QFile::exists(file()));
}

} // namespace
