#pragma once

#include "app/storage/settings_service.h"
#include "app/storage/theme_colors_document.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

// A SettingsService over a fresh fake store, with a count of notifications.
class SettingsServiceTest : public VirtualTimeTest {
protected:
    SettingsServiceTest()
        : store(std::make_shared<FakePreferencesStore>())
        , settings(fakePreferencesSource(store))
    {
        settings.addListener([this] { ++notifications; });
    }

    template <typename T> static T await(const Future<T>& future)
    {
        EXPECT_TRUE(future.isReady());
        return future.result();
    }
    void load() { await(settings.load()); }

    // The error message of a failed future.
    template <typename T> static QString errorMessage(const Future<T>& future)
    {
        if (!future.isReady() || !future.hasError())
            return QStringLiteral("<no error>");
        try {
            future.result();
        } catch (const AppError& e) {
            return e.message();
        } catch (...) {
            return QStringLiteral("<not an AppError>");
        }
        return QString();
    }

    std::shared_ptr<FakePreferencesStore> store;
    SettingsService settings;
    int notifications = 0;
};
