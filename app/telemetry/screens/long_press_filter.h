#pragma once

// Runs an action when the left button is held on a widget for the long-press time without
// moving; a release or a drag before then cancels it. The widget's own handling of the press
// (text selection, scrolling) goes on as usual.
//
// Threads: main thread. The hold is timed on the runtime clock.

#include "app/runtime/clock.h"

#include <QObject>
#include <QPointF>

#include <functional>

class QWidget;

class LongPressFilter : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kHoldTime = std::chrono::milliseconds(500);

    // Watches target (a scroll area's viewport for text boxes); owned by it.
    static LongPressFilter* install(QWidget* target, std::function<void()> onLongPress);
    ~LongPressFilter() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    LongPressFilter(QWidget* target, std::function<void()> onLongPress);

    std::function<void()> m_onLongPress;
    TimerHandle m_hold;
    QPointF m_pressedAt;
};
