#include "app/telemetry/screens/long_press_filter.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

LongPressFilter* LongPressFilter::install(QWidget* target, std::function<void()> onLongPress)
{
    return new LongPressFilter(target, std::move(onLongPress));
}

LongPressFilter::LongPressFilter(QWidget* target, std::function<void()> onLongPress)
    : QObject(target)
    , m_onLongPress(std::move(onLongPress))
{
    target->installEventFilter(this);
}

LongPressFilter::~LongPressFilter()
{
    m_hold.cancel();
}

bool LongPressFilter::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        m_hold.cancel();
        if (mouse->button() == Qt::LeftButton) {
            m_pressedAt = mouse->position();
            m_hold = Clock::instance().singleShot(kHoldTime, this, [this] {
                if (m_onLongPress)
                    m_onLongPress();
            });
        }
        break;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A drag selects text or scrolls; it is not a long press.
        if (m_hold.isActive() && (mouse->position() - m_pressedAt).manhattanLength() > QApplication::startDragDistance())
            m_hold.cancel();
        break;
    }
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Leave:
    case QEvent::Hide:
        m_hold.cancel();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
