// The error journal's key kept in secure storage: made once, kept sealed, and never made
// anew while the stored one may still open.

#include "tests/storage/secure/secure_storage_rig.h"

#include "app/log/encrypted_log_file.h"
#include "app/log/error_journal.h"
#include "app/storage/secure/secure_secret_bytes.h"
#include "tests/support/known_answer_vectors.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

class JournalKey : public SecureStorageTest {
protected:
    void append(ErrorJournal& journal, const QString& message) { settle(journal.append(QStringLiteral("test"), message)); }

    QStringList lines(ErrorJournal& journal, SecureStorageService& storage)
    {
        const std::optional<QByteArray> key = settle(storage.readBytes(QStringLiteral("security_error_journal_key")));
        const std::optional<QString> path = journal.file(false);
        if (!key || !path)
            return {};
        return EncryptedLogFile::readRecords(*path, *key);
    }
};

TEST_F(JournalKey, IsMadeOnceAndKeptSealed)
{
    SecureStorageService& storage = rig.startReady();
    SecureSecretBytes secrets(storage);
    ErrorJournal journal(&secrets);
    append(journal, QStringLiteral("first"));
    const std::optional<QString> sealed = fileText("secure_security_error_journal_key");
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->startsWith(QLatin1String("ENCv3:")));
    ASSERT_EQ(lines(journal, storage).size(), 1);
    EXPECT_TRUE(lines(journal, storage).at(0).endsWith(QLatin1String("[test] first")));

    // The next run finds the same key.
    SecureStorageService& next = rig.startReady();
    SecureSecretBytes nextSecrets(next);
    ErrorJournal nextJournal(&nextSecrets);
    append(nextJournal, QStringLiteral("second"));
    EXPECT_EQ(fileText("secure_security_error_journal_key"), sealed);
    EXPECT_EQ(lines(nextJournal, next).size(), 2);
}

TEST_F(JournalKey, ALockedStoreNeverGetsAFreshKey)
{
    settle(rig.startReady().writeBytes(QStringLiteral("security_error_journal_key"), QByteArray(32, 'j')));
    const std::optional<QString> sealed = fileText("secure_security_error_journal_key");
    rig.source.readings = { FakeHardwareIdSource::absent() };
    SecureStorageService& locked = rig.restart();
    SecureSecretBytes secrets(locked);
    ErrorJournal journal(&secrets);
    const std::optional<QString> path = journal.file(false);
    const qint64 sizeBefore = path ? QFileInfo(*path).size() : 0;
    append(journal, QStringLiteral("while locked"));
    EXPECT_EQ(settle(journal.key()), std::nullopt);
    EXPECT_EQ(fileText("secure_security_error_journal_key"), sealed);
    EXPECT_EQ(path ? QFileInfo(*path).size() : 0, sizeBefore);
}

// A key of the oldest envelope form whose opening fails with an error (here: the
// passphrase setting cannot be read) may open next time: it is not replaced.
class FailingPassphrase : public LegacyPassphraseProvider {
public:
    QString legacyStoragePassphrase() const override
    {
        throw AppError(QStringLiteral("settings_unavailable"), QStringLiteral("settings not loaded"));
    }
};

TEST_F(JournalKey, AnErrorWhileOpeningTheStoredKeyNeverGetsAFreshKey)
{
    const Json envelopes = loadVectors(QStringLiteral("storage/envelopes.json"));
    rig.startReady();
    Json document = file();
    document["secure_security_error_journal_key"] = envelopes.at("legacyV1").at(0).at("envelope");
    rig.writeFile(document);
    FailingPassphrase failing;
    rig.passphrase = &failing;
    SecureStorageService& storage = rig.startReady();
    SecureSecretBytes secrets(storage);
    ErrorJournal journal(&secrets);
    append(journal, QStringLiteral("line"));
    EXPECT_EQ(settle(journal.key()), std::nullopt);
    EXPECT_EQ(file().at("secure_security_error_journal_key"), envelopes.at("legacyV1").at(0).at("envelope"));
    EXPECT_FALSE(file().contains("storage_unreadable_v1_security_error_journal_key"));
}

TEST_F(JournalKey, AKeyNoLongerReadableIsReplacedAndTheOldOneKeptAside)
{
    rig.startReady();
    Json document = file();
    document["secure_security_error_journal_key"] = "ENCv3:" + QByteArray(40, 'z').toBase64().toStdString();
    rig.writeFile(document);
    SecureStorageService& storage = rig.startReady();
    SecureSecretBytes secrets(storage);
    ErrorJournal journal(&secrets);
    append(journal, QStringLiteral("after"));
    EXPECT_EQ(settle(journal.key())->size(), 32);
    EXPECT_TRUE(file().contains("storage_unreadable_v1_security_error_journal_key"));
    EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("journal_key_reminted")));
}

} // namespace
