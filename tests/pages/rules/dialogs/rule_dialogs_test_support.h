#pragma once

// Finding and driving the rule dialogs by key inside a navigator, offscreen.

#include "app/pages/rules/dialogs/rule_action_selector.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/navigator.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

class DialogHost {
public:
    DialogHost()
    {
        window.resize(1000, 800);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
        page = new QWidget;
        navigator->push(page);
        window.show();
    }

    // Closed dialogs go away for good, so that keys name the open one.
    void flushClosed()
    {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    template <typename T = QWidget> T* find(const char* key) const { return navigator->findChild<T*>(QLatin1String(key)); }
    bool shown(const char* key) const
    {
        QWidget* w = find(key);
        return w && w->isVisibleTo(&window);
    }
    // Taps a visible control; a tap on a disabled one does nothing, as for a user.
    void tap(const char* key)
    {
        QWidget* w = find(key);
        ASSERT_TRUE(w) << key;
        ASSERT_TRUE(w->isVisibleTo(&window)) << key << " is hidden";
        QCoreApplication::processEvents();
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        QCoreApplication::processEvents();
    }
    bool active(const char* key) const
    {
        auto* s = find<TapSurface>(key);
        return s && s->isActive();
    }
    QString label(const char* key) const
    {
        auto* l = find<QLabel>(key);
        return l ? l->text() : QStringLiteral("<no %1>").arg(QLatin1String(key));
    }
    void type(const char* key, const QString& text)
    {
        auto* field = find<AppTextField>(key);
        ASSERT_TRUE(field) << key;
        field->clear();
        QTest::keyClicks(field, text);
    }
    QString text(const char* key) const
    {
        auto* field = find<AppTextField>(key);
        return field ? field->text() : QString();
    }

    QWidget window;
    Navigator* navigator;
    QWidget* page;
};
