#include "app/log/encrypted_log_file.h"
#include "app/log/error_journal.h"
#include "app/runtime/virtual_clock.h"
#include "tests/support/fake_secret_bytes_store.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

namespace {

class ErrorJournalTest : public TempAppDataTest {
protected:
    ErrorJournalTest() { time.clock.setWallTime(QDateTime::fromString(QStringLiteral("2026-05-06T07:08:09.010Z"), Qt::ISODateWithMs)); }

    QString journalPath() const { return path(QStringLiteral("Tarnwell/logs/error-journal.log.enc")); }
    QByteArray storedKey() const { return store.values.value(QStringLiteral("security_error_journal_key")); }
    QStringList lines() const { return EncryptedLogFile::readRecords(journalPath(), storedKey()); }

    void append(ErrorJournal& journal, const QString& category, const QString& message)
    {
        const Future<void> done = journal.append(category, message);
        ASSERT_TRUE(done.isReady());
        EXPECT_FALSE(done.hasError());
    }

    ScopedVirtualClock time;
    FakeSecretBytesStore store;
};

TEST_F(ErrorJournalTest, FirstAppendStoresAFreshKeyAndWritesOneRecord)
{
    ErrorJournal journal(&store);
    append(journal, QStringLiteral("proxy-inject"), QStringLiteral("gsettings failed"));
    EXPECT_EQ(storedKey().size(), 32);
    EXPECT_EQ(store.writes, 1);
    EXPECT_EQ(lines(), QStringList { QStringLiteral("[2026-05-06T07:08:09.010Z] [proxy-inject] gsettings failed") });
    EXPECT_EQ(int(QFileInfo(journalPath()).permissions()) & 0x0077, 0);

    append(journal, QStringLiteral("entry-pool"), QStringLiteral("second"));
    EXPECT_EQ(store.reads, 1) << "the key is cached after the first load";
    EXPECT_EQ(lines().size(), 2);
}

TEST_F(ErrorJournalTest, StoredKeysOfTheWrongLengthAreReplacedOthersKept)
{
    const QString name = QStringLiteral("security_error_journal_key");
    store.values.insert(name, QByteArray(16, 'k'));
    ErrorJournal replacing(&store);
    append(replacing, QStringLiteral("c"), QStringLiteral("m"));
    EXPECT_EQ(storedKey().size(), 32);
    EXPECT_NE(storedKey().left(16), QByteArray(16, 'k'));

    const QByteArray existing(32, 'e');
    store.values.insert(name, existing);
    store.writes = 0;
    ErrorJournal keeping(&store);
    EXPECT_EQ(keeping.key().result(), existing);
    EXPECT_EQ(store.writes, 0);
}

TEST_F(ErrorJournalTest, EmptiedOnlyPastOneMebibyte)
{
    ErrorJournal journal(&store);
    append(journal, QStringLiteral("c"), QStringLiteral("first"));
    for (const qint64 size : { qint64(1048576), qint64(1048577) }) {
        QFile file(journalPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(size, '\n'));
        file.close();
        append(journal, QStringLiteral("c"), QStringLiteral("next"));
        if (size == 1048576)
            EXPECT_GT(QFileInfo(journalPath()).size(), size);
        else
            EXPECT_LT(QFileInfo(journalPath()).size(), 200) << "the file then holds the single new record";
        EXPECT_EQ(lines(), QStringList { QStringLiteral("[2026-05-06T07:08:09.010Z] [c] next") });
    }
}

TEST_F(ErrorJournalTest, WithoutAKeyNothingIsWrittenAndTheNextCallTriesAgain)
{
    store.failReads = true;
    ErrorJournal journal(&store);
    append(journal, QStringLiteral("c"), QStringLiteral("lost"));
    EXPECT_FALSE(QFileInfo::exists(journalPath()));
    store.failReads = false;
    append(journal, QStringLiteral("c"), QStringLiteral("kept"));
    EXPECT_EQ(store.reads, 2);
    EXPECT_EQ(lines().size(), 1);

    store.failWrites = true;
    store.values.clear();
    ErrorJournal unwritable(&store);
    EXPECT_EQ(unwritable.key().result(), std::nullopt) << "a key that could not be stored is not used";

    ErrorJournal noStorage(nullptr);
    SecretBytesStore::install(nullptr);
    EXPECT_EQ(noStorage.key().result(), std::nullopt);
}

TEST_F(ErrorJournalTest, AppendsWaitingForTheKeyShareOneLoadAndKeepTheirOrder)
{
    store.deferred = true;
    ErrorJournal journal(&store);
    const Future<void> a = journal.append(QStringLiteral("c"), QStringLiteral("one"));
    const Future<void> b = journal.append(QStringLiteral("c"), QStringLiteral("two"));
    const Future<void> c = journal.append(QStringLiteral("c"), QStringLiteral("three"));
    EXPECT_FALSE(a.isReady());
    store.release();
    ASSERT_TRUE(a.isReady() && b.isReady() && c.isReady());
    EXPECT_EQ(store.reads, 1);
    EXPECT_EQ(store.writes, 1) << "one key, so every record stays readable";
    EXPECT_EQ(lines(),
        (QStringList { QStringLiteral("[2026-05-06T07:08:09.010Z] [c] one"), QStringLiteral("[2026-05-06T07:08:09.010Z] [c] two"),
            QStringLiteral("[2026-05-06T07:08:09.010Z] [c] three") }));
}

TEST_F(ErrorJournalTest, AJournalGoneBeforeItsKeyLoadedWritesNothing)
{
    store.deferred = true;
    Future<void> pending;
    {
        ErrorJournal journal(&store);
        pending = journal.append(QStringLiteral("c"), QStringLiteral("late"));
    }
    store.release();
    EXPECT_TRUE(pending.isReady());
    EXPECT_FALSE(QFileInfo::exists(journalPath()));
}

TEST_F(ErrorJournalTest, TheInstalledStoreServesTheProcessJournal)
{
    SecretBytesStore::install(&store);
    ErrorJournal journal; // follows whatever is installed
    append(journal, QStringLiteral("user-visible-error"), QStringLiteral("trace_id=t1 type=X detail=y"));
    SecretBytesStore::install(nullptr);
    EXPECT_EQ(lines().size(), 1);
}

} // namespace
