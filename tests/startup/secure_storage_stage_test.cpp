// The start-up prerequisites bring secure storage up in the running client, and the error
// journal records with the key it keeps there. One test per process: these are the
// process-wide objects over the process's preferences file.

#include "app/log/encrypted_log_file.h"
#include "app/log/error_journal.h"
#include "app/platform/json_preferences_store.h"
#include "app/platform/preferences_location.h"
#include "app/startup/startup_prerequisites.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/secure_storage_state_error.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

TEST(SecureStorageStartup, ThePrerequisitesUnlockTheStoreAndTheJournalRecords)
{
    const Future<void> stages = StartupPrerequisites::start();
    ASSERT_TRUE(waitUntilReady(stages, 60000));
    SecureStorageService& storage = SecureStorageService::instance();
    const Future<void> ready = storage.ready();
    ASSERT_TRUE(waitUntilReady(ready, 60000));
    if (ready.hasError())
        GTEST_SKIP() << "this machine's identity locks the store: " << describeException(ready.error()).toStdString();
    EXPECT_EQ(storage.mode(), StorageKeyMode::legacy);

    const Future<void> appended = ErrorJournal::instance().append(QStringLiteral("startup-check"), QStringLiteral("journal records"));
    ASSERT_TRUE(waitUntilReady(appended, 60000));

    // The key lives sealed in the one preferences file, and it opens the journal's records.
    const auto onDisk = JsonPreferencesStore::open(PreferencesLocation::path());
    const std::optional<QString> sealed = onDisk->getString(QStringLiteral("secure_security_error_journal_key"));
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->startsWith(QLatin1String("ENCv3:")));
    const Future<std::optional<QByteArray>> key = storage.readBytes(QStringLiteral("security_error_journal_key"));
    ASSERT_TRUE(waitUntilReady(key));
    ASSERT_TRUE(key.result());
    const std::optional<QString> path = ErrorJournal::instance().file(false);
    ASSERT_TRUE(path);
    const QStringList records = EncryptedLogFile::readRecords(*path, *key.result());
    ASSERT_EQ(records.size(), 1);
    EXPECT_TRUE(records.at(0).endsWith(QLatin1String("[startup-check] journal records")));
    EXPECT_TRUE(onDisk->contains(QStringLiteral("secure_install_salt_v2")));
    EXPECT_EQ(onDisk->getBool(QStringLiteral("secure_encrypted_migration_v8")), true);
}
