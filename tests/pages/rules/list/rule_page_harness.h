#pragma once

// A window with the navigator and the overlay the rules list page opens its dialogs and
// toasts on, and the lookups the page tests drive it with (by key).

#include "app/pages/rules/list/rule_sub_list.h"
#include "app/shell/app_overlay.h"
#include "app/shell/kit/app_feedback_toast.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/navigator.h"
#include "app/shell/overlay_entry.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QTest>

class RulePageHarness {
public:
    RulePageHarness()
    {
        window.resize(900, 900);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
        new AppOverlay(&window);
        navigator->setHome(new QWidget);
        window.show();
    }
    ~RulePageHarness()
    {
        delete page;
        settle();
    }

    RuleSubList* openPage(RuleSubList::Dependencies deps)
    {
        page = new RuleSubList(std::move(deps));
        navigator->setHome(page);
        settle();
        return page;
    }

    // Delivers posted events, the deletion of widgets a rebuild replaced among them.
    static void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    template <typename T = QWidget> T* find(const QString& key) const { return window.findChild<T*>(key); }
    // A widget of that key that is on screen, or nullptr.
    QWidget* shown(const QString& key) const
    {
        for (QWidget* w : window.findChildren<QWidget*>(key))
            if (w->isVisibleTo(&window))
                return w;
        return nullptr;
    }
    QString text(const QString& key) const
    {
        auto* label = qobject_cast<QLabel*>(shown(key));
        return label ? label->text() : QStringLiteral("<no label ") + key + QLatin1Char('>');
    }
    static void tap(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }
    bool tapKey(const QString& key)
    {
        QWidget* w = shown(key);
        if (!w)
            return false;
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            button->click();
        else
            tap(w);
        settle();
        return true;
    }
    static QString toastText()
    {
        OverlayEntry* entry = currentToastEntry();
        auto* toast = entry ? qobject_cast<AppFeedbackToast*>(entry->content()) : nullptr;
        auto* label = toast ? toast->findChild<QLabel*>(QStringLiteral("app_feedback_message")) : nullptr;
        return label ? label->text() : QString();
    }

    QWidget window;
    Navigator* navigator = nullptr;
    RuleSubList* page = nullptr;
};
