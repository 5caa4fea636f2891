#pragma once

// A root app on the offscreen platform holding one page built by the test, with its own
// settings (theme, language), a session cache on the test's clock and the scripted query.

#include "app/shell/root/root_app.h"
#include "app/shell/theme/app_theme_controller.h"
#include "app/storage/session_cache.h"
#include "app/support/notice_store.h"
#include "tests/notices/notices_test_support.h"
#include "tests/support/fake_airport_service.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_settings_service.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>

// A notice's picture as its host would send it: a PNG of one colour.
inline QByteArray noticePicturePng(QSize size, QColor fill)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(fill);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

class NoticesPageRig {
public:
    NoticesPageRig(Clock& clock, AppThemeMode mode = AppThemeMode::light, const QString& language = QStringLiteral("en"))
    {
        SessionCache::Dependencies cacheDeps;
        cacheDeps.clock = &clock;
        cacheDeps.dropTwoFactorSession = [] {};
        cache = std::make_unique<SessionCache>(std::move(cacheDeps));
        NoticeStore::Dependencies storeDeps;
        storeDeps.query = query.function();
        storeDeps.preferences = fakePreferencesSource(prefs);
        store = std::make_unique<NoticeStore>(std::move(storeDeps));
        settings.setThemeMode(mode);
        settings.setLanguage(language);
    }

    // Builds the page inside a shown root app of the given size.
    template <typename Page> Page* show(std::function<Page*(QWidget*)> build, QSize size = QSize(1000, 720))
    {
        RootApp::Neighbours n;
        n.settings = &settings;
        n.branding = &airport;
        n.themeController = &controller;
        Page* page = nullptr;
        root = std::make_unique<RootApp>(
            Future<void>::ready(),
            [&page, build](Future<void>, QWidget* parent) {
                page = build(parent);
                return static_cast<QWidget*>(page);
            },
            n);
        root->resize(size);
        root->show();
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        return page;
    }

    ScriptedQuery query;
    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
    std::unique_ptr<SessionCache> cache;
    std::unique_ptr<NoticeStore> store;
    FakeSettingsService settings;
    FakeAirportService airport;
    AppThemeController controller;
    std::unique_ptr<RootApp> root;
};
