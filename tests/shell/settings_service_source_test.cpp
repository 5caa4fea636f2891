// The screens' view of the settings, over the real settings service and preferences file.

#include "app/platform/json_preferences_store.h"
#include "app/presenters/settings_service_source.h"
#include "app/storage/settings_service.h"
#include "tests/support/await_task.h"
#include "tests/support/fixtures.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

class SettingsServiceSourceTest : public TempAppDataTest {
protected:
    // A settings service over the preferences file holding text, loaded.
    std::unique_ptr<SettingsService> loadedService(const QByteArray& text)
    {
        QFile file(path(QStringLiteral("preferences.json")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        return serviceOverTheFile();
    }
    std::unique_ptr<SettingsService> serviceOverTheFile()
    {
        std::shared_ptr<PreferencesStore> store = JsonPreferencesStore::open(path(QStringLiteral("preferences.json")));
        auto service = std::make_unique<SettingsService>([store] { return Future<std::shared_ptr<PreferencesStore>>::ready(store); });
        const Future<void> loaded = service->load();
        EXPECT_TRUE(loaded.isReady() && !loaded.hasError());
        return service;
    }

    ScopedVirtualClock time;
};

TEST_F(SettingsServiceSourceTest, ReadsWhatTheServiceLoadedFromTheFile)
{
    auto service = loadedService(R"({"settings_theme":"light","settings_language":"zh_TW",)"
                                 R"("settings_user_theme_colors_v1":"{\"version\":1,\"primaryColor\":\"#A1B2C3\",)"
                                 R"(\"lightBackgroundColor\":null,\"lightNavigationColor\":null,)"
                                 R"(\"darkBackgroundColor\":\"#010203\",\"darkNavigationColor\":null}"})");
    SettingsServiceSource source(*service);
    EXPECT_EQ(source.themeMode(), AppThemeMode::light);
    EXPECT_EQ(source.language(), std::optional<QString>(QStringLiteral("zh_TW")));
    EXPECT_EQ(source.personalThemeColors().primaryColor, std::optional<QString>(QStringLiteral("#A1B2C3")));
    EXPECT_EQ(source.personalThemeColors().darkBackgroundColor, std::optional<QString>(QStringLiteral("#010203")));
    EXPECT_EQ(source.personalThemeColors().lightBackgroundColor, std::nullopt);
}

TEST_F(SettingsServiceSourceTest, FollowsEveryChangeAndAnnouncesIt)
{
    auto service = loadedService("{}");
    SettingsServiceSource source(*service);
    EXPECT_EQ(source.themeMode(), AppThemeMode::dark) << "an unset theme is dark";
    EXPECT_EQ(source.language(), std::nullopt);
    QSignalSpy changed(&source, &SettingsSource::changed);

    // Each change is in memory at once; the file follows on a worker.
    const Future<bool> theme = service->setThemeMode(AppThemeMode::system);
    EXPECT_EQ(source.themeMode(), AppThemeMode::system);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(awaitFuture(theme));
    const Future<bool> language = service->setLanguage(QStringLiteral("ar"));
    EXPECT_EQ(source.language(), std::optional<QString>(QStringLiteral("ar")));
    EXPECT_TRUE(awaitFuture(language));
    awaitFuture(service->setPersonalThemeColors(QStringLiteral("#0A0B0C"), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(source.personalThemeColors().primaryColor, std::optional<QString>(QStringLiteral("#0A0B0C")));
    EXPECT_EQ(changed.count(), 3);

    // What the screens were told is what the file now holds.
    auto reread = serviceOverTheFile();
    SettingsServiceSource again(*reread);
    EXPECT_EQ(again.themeMode(), AppThemeMode::system);
    EXPECT_EQ(again.language(), std::optional<QString>(QStringLiteral("ar")));
    EXPECT_EQ(again.personalThemeColors(), source.personalThemeColors());
}

} // namespace
