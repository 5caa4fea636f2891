// The process-wide objects over the real preferences file: start-up recovery of a damaged
// file, then settings loaded and written through the same store. One test per process,
// since the process's store is opened once.

#include "app/platform/json_preferences_store.h"
#include "app/platform/preferences_location.h"
#include "app/storage/prefs_recovery.h"
#include "app/storage/process_preferences.h"
#include "app/storage/settings_service.h"
#include "tests/support/await_task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

TEST(ProcessPreferences, ADamagedFileIsQuarantinedAndSettingsStartFromDefaults)
{
    const QString path = PreferencesLocation::path();
    ASSERT_FALSE(path.isEmpty());
    ASSERT_TRUE(path.startsWith(QDir::homePath())) << path.toStdString();
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("\xEF\xBB\xBF{\"settings_auto_connect\":true}");
    }

    auto recovered = PrefsRecovery::instance().run();
    ASSERT_TRUE(recovered.isReady());
    ASSERT_FALSE(recovered.hasError()) << describeException(recovered.error()).toStdString();
    ASSERT_EQ(recovered.result().outcome, PrefsRecoveryOutcome::recovered);
    EXPECT_TRUE(recovered.result().quarantinedPath->startsWith(path + QStringLiteral(".corrupt-")));
    EXPECT_TRUE(QFile::exists(*recovered.result().quarantinedPath));

    SettingsService& settings = SettingsService::instance();
    settings.init().result();
    EXPECT_FALSE(settings.autoConnect());
    EXPECT_TRUE(awaitFuture(settings.setAutoConnect(true)));

    auto onDisk = JsonPreferencesStore::open(path);
    EXPECT_EQ(onDisk->getBool(QStringLiteral("settings_auto_connect")), true);
    EXPECT_EQ(settings.store(), ProcessPreferences::source()().result());
}
