#pragma once

// A window with the navigator and the overlay the rule screens show their dialogs and toasts
// in, in a Chinese locale, and the few ways the tests drive and read it by key.

#include "app/shell/app_overlay.h"
#include "app/shell/kit/app_feedback_toast.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/navigator.h"
#include "app/shell/overlay_entry.h"
#include "tests/support/fake_user_visible_error_environment.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

class RuleScreenHarness {
public:
    RuleScreenHarness()
    {
        LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China));
        window.resize(900, 1000);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
        new AppOverlay(&window);
        window.show();
    }
    ~RuleScreenHarness() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    template <typename T = QWidget> T* find(const QString& key) const { return window.findChild<T*>(key); }
    template <typename T = QWidget> T* find(const char* key) const { return find<T>(QString::fromLatin1(key)); }
    // The text of a label found by key; empty when there is none.
    QString text(const char* key) const
    {
        auto* label = find<QLabel>(key);
        return label ? label->text() : QString();
    }
    static void tap(QWidget* w)
    {
        ASSERT_TRUE(w);
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        QCoreApplication::processEvents();
    }
    // Answers the open confirmation dialog.
    void answer(bool confirm)
    {
        QWidget* button = find(confirm ? "confirm_dialog_confirm" : "confirm_dialog_cancel");
        ASSERT_TRUE(button) << "no confirmation dialog";
        tap(button);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The message of the toast on screen; empty when none shows.
    static QString toast()
    {
        OverlayEntry* entry = currentToastEntry();
        auto* t = entry ? qobject_cast<AppFeedbackToast*>(entry->content()) : nullptr;
        auto* label = t ? t->findChild<QLabel*>(QStringLiteral("app_feedback_message")) : nullptr;
        return label ? label->text() : QString();
    }
    static void processEvents(int rounds = 5)
    {
        for (int i = 0; i < rounds; ++i)
            QCoreApplication::processEvents();
    }

    FakeUserVisibleErrorEnvironment errors;
    QWidget window;
    Navigator* navigator;
};
