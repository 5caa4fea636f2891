#pragma once

// The settings and profile pages offscreen: a window with a navigator and the overlay, the
// real SettingsService over a fake preferences file, a fake secure store and a scripted
// connection, in virtual time.

#include "app/pages/settings/settings_page.h"
#include "app/presenters/core_state_source.h"
#include "app/runtime/app_error.h"
#include "app/shell/app_overlay.h"
#include "app/shell/kit/app_feedback_toast.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/shell/overlay_entry.h"
#include "app/storage/settings_service.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_secure_value_store.h"
#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/fixtures.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

class ScriptedCore : public CoreStateSource {
public:
    bool failClosed() const override { return false; }
    bool recoveryReconnecting() const override { return false; }
    bool running() const override { return m_running; }
    bool systemProxyDegraded() const override { return false; }
    std::optional<QString> systemProxyDegradedReason() const override { return std::nullopt; }
    int httpPort() const override { return http; }
    int socksPort() const override { return socks; }
    void disconnectByUser() override { }
    void setRunning(bool running)
    {
        m_running = running;
        emit runningChanged(running);
    }
    int socks = 21080;
    int http = 21081;

private:
    bool m_running = false;
};

// The outcome of a setter without its persisted flag; a refused write becomes a failure.
inline Future<void> asVoid(Future<bool> write)
{
    Completer<void> done;
    write.onReady([write, done]() mutable {
        if (write.hasError())
            done.fail(write.error());
        else if (!write.result())
            done.failWith(AppError(QStringLiteral("not_persisted"), QStringLiteral("not persisted")));
        else
            done.complete();
    });
    return done.future();
}

class SettingsPageRig : public VirtualTimeTest {
public:
    SettingsPageRig()
    {
        LocaleController::instance().setLocale(QLocale(QLocale::English));
        awaitFuture(settings.init());
        window.resize(1000, 900);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
        overlay = new AppOverlay(&window);
        neighbours.settings = &settings;
        neighbours.secrets = &secrets;
        neighbours.core = &core;
        neighbours.capabilities = [this] { return capabilities; };
        neighbours.strictUdpBound = [this] { return strictUdp; };
        neighbours.ruleSubscriptionsAvailable = [this] { return rulesAvailable; };
        neighbours.interfaces = [] {
            return QList<NetworkInterfaceAddresses> { { QStringLiteral("docker0"), { QStringLiteral("172.17.0.1") } },
                { QStringLiteral("enp3s0"), { QStringLiteral("192.168.1.23") } } };
        };
        inputs.onTunnelModeChanged = [this](TunnelMode mode) {
            tunnelCalls << mode;
            return asVoid(settings.setTunnelMode(mode));
        };
        inputs.onLocalPortsApplied = [this] {
            ++portsApplied;
            return Future<void>::ready();
        };
        inputs.onOpenChainProxy = [this](QWidget*, const std::optional<Json>&) {
            ++chainDialogs;
            return Future<bool>::ready(chainChanged);
        };
        inputs.onLanguageChanged = [this](QString code) {
            languageCalls << code;
            return Future<void>::ready();
        };
    }

    // A dialog a test left open is dismissed while the window exists, so its wait ends.
    ~SettingsPageRig() override
    {
        for (ModalRoute* route : navigator->modalRoutes())
            route->close();
        settleLong();
    }

    SettingsPage* show()
    {
        page = new SettingsPage(inputs, neighbours);
        navigator->setHome(page);
        window.show();
        settle();
        return page;
    }
    template <typename T = QWidget> T* find(const QString& key) const { return window.findChild<T*>(key); }
    template <typename T = QWidget> T* find(const char* key) const { return find<T>(QString::fromLatin1(key)); }
    bool shown(const char* key) const
    {
        QWidget* w = find(key);
        return w && w->isVisibleTo(&window);
    }
    void tap(const char* key) { QTest::mouseClick(find(key), Qt::LeftButton, {}, QPoint(4, 4)); }
    QString text(const char* key) const
    {
        auto* label = find<QLabel>(key);
        return label ? label->text() : QString();
    }
    static QString toastText()
    {
        OverlayEntry* entry = currentToastEntry();
        auto* toast = entry ? qobject_cast<AppFeedbackToast*>(entry->content()) : nullptr;
        auto* label = toast ? toast->findChild<QLabel*>(QStringLiteral("app_feedback_message")) : nullptr;
        return label ? label->text() : QString();
    }
    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            advance(std::chrono::milliseconds(0));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // Past the dialogs' opening and closing transitions.
    void settleLong()
    {
        for (int i = 0; i < 10; ++i) {
            advance(std::chrono::milliseconds(100));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    FakeUserVisibleErrorEnvironment env;
    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    SettingsService settings { fakePreferencesSource(store) };
    FakeSecureValueStore secrets;
    ScriptedCore core;
    std::optional<Json> capabilities;
    bool strictUdp = true;
    bool rulesAvailable = true;
    QList<TunnelMode> tunnelCalls;
    QStringList languageCalls;
    int portsApplied = 0;
    int chainDialogs = 0;
    bool chainChanged = true;
    SettingsPage::Inputs inputs;
    SettingsPage::Neighbours neighbours;
    QWidget window;
    Navigator* navigator;
    AppOverlay* overlay;
    SettingsPage* page = nullptr;
};
