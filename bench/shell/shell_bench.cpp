// Theme and locale switches on a window of 200 kit widgets, against the same switch done
// with plain Qt palette and direction changes on 200 plain labels.

#include "app/presenters/branding_source.h"
#include "app/presenters/settings_source.h"
#include "app/runtime/virtual_clock.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/root/root_app.h"
#include "app/shell/theme/app_theme_controller.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QGridLayout>
#include <QLabel>

namespace {

class BenchSettings : public SettingsSource {
public:
    std::optional<QString> language() const override { return language_; }
    AppThemeMode themeMode() const override { return mode; }
    PersonalThemeColors personalThemeColors() const override { return {}; }
    void set(AppThemeMode m, std::optional<QString> l)
    {
        mode = m;
        language_ = std::move(l);
        emit changed();
    }
    AppThemeMode mode = AppThemeMode::dark;
    std::optional<QString> language_ = QStringLiteral("en");
};

class NoBranding : public BrandingSource {
public:
    ThemeBrandingPtr loadedBranding() const override { return nullptr; }
};

constexpr int kWidgets = 200;

QWidget* kitPage(QWidget* parent)
{
    auto* page = new QWidget(parent);
    auto* grid = new QGridLayout(page);
    for (int i = 0; i < kWidgets; ++i) {
        QWidget* w = nullptr;
        switch (i % 3) {
        case 0:
            w = new ThemedLabel(QStringLiteral("Label %1").arg(i), role::of(&AppColors::textPrimary));
            break;
        case 1: {
            auto* box = new RoundedBox;
            box->setFill(role::of(&AppColors::surface));
            box->setBorder(role::of(&AppColors::border));
            box->setRadius(12);
            box->setMinimumSize(40, 20);
            w = box;
            break;
        }
        default:
            w = new IconView(AppIcon::info, 18, role::of(&AppColors::accent));
            break;
        }
        grid->addWidget(w, i / 10, i % 10);
    }
    return page;
}

struct KitWindow {
    KitWindow()
    {
        RootApp::Neighbours n;
        n.settings = &settings;
        n.branding = &branding;
        n.themeController = &controller;
        root = std::make_unique<RootApp>(
            Future<void>::ready(), [](Future<void>, QWidget* p) { return kitPage(p); }, n);
        root->resize(1280, 720);
        root->show();
        QCoreApplication::processEvents();
    }
    ScopedVirtualClock time;
    BenchSettings settings;
    NoBranding branding;
    AppThemeController controller;
    std::unique_ptr<RootApp> root;
};

void settle(QWidget* window)
{
    QCoreApplication::processEvents();
    window->repaint();
}

void BM_ThemeSwitch_Kit(benchmark::State& state)
{
    KitWindow w;
    bool light = false;
    for (auto _ : state) {
        light = !light;
        w.settings.set(light ? AppThemeMode::light : AppThemeMode::dark, QStringLiteral("en"));
        // The whole 200 ms transition, frame by frame.
        for (int i = 0; i < 14; ++i) {
            w.time.clock.advance(Duration(16));
            settle(w.root.get());
        }
    }
}

void BM_LocaleSwitch_Kit(benchmark::State& state)
{
    KitWindow w;
    bool arabic = false;
    for (auto _ : state) {
        arabic = !arabic;
        w.settings.set(AppThemeMode::dark, arabic ? QStringLiteral("ar") : QStringLiteral("en"));
        settle(w.root.get());
    }
}

struct PlainWindow {
    PlainWindow()
    {
        window.resize(1280, 720);
        auto* grid = new QGridLayout(&window);
        for (int i = 0; i < kWidgets; ++i)
            grid->addWidget(new QLabel(QStringLiteral("Label %1").arg(i)), i / 10, i % 10);
        window.show();
        QCoreApplication::processEvents();
    }
    QWidget window;
};

// Baseline: one palette change per frame for the same 14 frames, on plain labels.
void BM_ThemeSwitch_PlainPalette(benchmark::State& state)
{
    PlainWindow w;
    bool light = false;
    for (auto _ : state) {
        light = !light;
        for (int i = 0; i < 14; ++i) {
            QPalette p = w.window.palette();
            p.setColor(QPalette::Window, light ? QColor(240 - i, 240, 240) : QColor(20 + i, 20, 20));
            p.setColor(QPalette::WindowText, light ? Qt::black : Qt::white);
            w.window.setPalette(p);
            settle(&w.window);
        }
    }
}

void BM_LocaleSwitch_PlainDirection(benchmark::State& state)
{
    PlainWindow w;
    bool rtl = false;
    for (auto _ : state) {
        rtl = !rtl;
        w.window.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        settle(&w.window);
    }
}

BENCHMARK(BM_ThemeSwitch_PlainPalette)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThemeSwitch_Kit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocaleSwitch_PlainDirection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocaleSwitch_Kit)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
