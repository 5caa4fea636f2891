#include "app/storage/process_preferences.h"

#include "app/log/secure_logger.h"
#include "app/platform/json_preferences_store.h"
#include "app/platform/preferences_location.h"

#include <optional>

PreferencesSource ProcessPreferences::source()
{
    return [] {
        static std::optional<Future<std::shared_ptr<PreferencesStore>>> opened;
        if (!opened) {
            try {
                const std::shared_ptr<JsonPreferencesStore> store = JsonPreferencesStore::open(PreferencesLocation::path());
                store->setWriteFailureHandler([](const QString& path, const QString& error) {
                    appLog(QStringLiteral("[Preferences] Could not write %1: %2").arg(path, error));
                });
                opened = Future<std::shared_ptr<PreferencesStore>>::ready(store);
            } catch (...) {
                return Future<std::shared_ptr<PreferencesStore>>::failed(std::current_exception());
            }
        }
        return *opened;
    };
}
