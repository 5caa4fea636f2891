#include "app/platform/widgets/qt_window_manager.h"

#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QMetaMethod>
#include <QMetaObject>
#include <QScreen>
#include <QWindow>
#include <QWindowStateChangeEvent>

QtWindowManager::QtWindowManager(QWidget* window, QObject* parent)
    : WindowManager(parent)
    , m_window(window)
{
    if (m_window)
        m_window->installEventFilter(this);
}

void QtWindowManager::show()
{
    if (!m_window)
        return;
    if (m_window->isMinimized())
        m_window->showNormal();
    else
        m_window->show();
}

void QtWindowManager::hide()
{
    if (m_window)
        m_window->hide();
}

void QtWindowManager::focus()
{
    if (!m_window)
        return;
    m_window->raise();
    m_window->activateWindow();
}

void QtWindowManager::minimize()
{
    if (m_window)
        m_window->showMinimized();
}

void QtWindowManager::maximize()
{
    if (m_window)
        m_window->showMaximized();
}

void QtWindowManager::unmaximize()
{
    if (m_window)
        m_window->showNormal();
}

void QtWindowManager::center()
{
    if (!m_window)
        return;
    QScreen* screen = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QRect frame = m_window->frameGeometry();
    m_window->move(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2);
}

void QtWindowManager::requestClose()
{
    if (m_window)
        m_window->close();
}

bool QtWindowManager::isVisible() const
{
    return m_window && m_window->isVisible();
}

bool QtWindowManager::isMinimized() const
{
    return m_window && m_window->isMinimized();
}

bool QtWindowManager::isMaximized() const
{
    return m_window && m_window->isMaximized();
}

bool QtWindowManager::isFullScreen() const
{
    return m_window && m_window->isFullScreen();
}

void QtWindowManager::startDragging()
{
    if (m_window && m_window->windowHandle())
        m_window->windowHandle()->startSystemMove();
}

void QtWindowManager::setTitle(const QString& title)
{
    if (m_window)
        m_window->setWindowTitle(title);
}

void QtWindowManager::setSize(const QSize& size)
{
    if (m_window)
        m_window->resize(size);
}

std::optional<QSize> QtWindowManager::physicalSize() const
{
    if (!m_window)
        return std::nullopt;
    const qreal ratio = m_window->devicePixelRatioF();
    return QSize(qRound(m_window->width() * ratio), qRound(m_window->height() * ratio));
}

void QtWindowManager::setMinimumSize(const QSize& size)
{
    if (m_window)
        m_window->setMinimumSize(size);
}

void QtWindowManager::setTitleBarHidden(bool hidden)
{
    if (!m_window)
        return;
    const bool visible = m_window->isVisible();
    m_window->setWindowFlag(Qt::FramelessWindowHint, hidden);
    if (visible)
        m_window->show(); // changing flags hides a shown window
}

bool QtWindowManager::setIcon(const QString& path)
{
    if (!m_window)
        return false;
    // The header gives the size, so the icon is taken at it without decoding the image now.
    const QSize size = QImageReader(path).size();
    if (!size.isValid())
        return false;
    QIcon icon;
    icon.addFile(path, size);
    m_window->setWindowIcon(icon);
    return true;
}

void QtWindowManager::waitUntilReadyToShow(std::function<void()> ready)
{
    QMetaObject::invokeMethod(
        this, [ready = std::move(ready)] { ready(); }, Qt::QueuedConnection);
}

bool QtWindowManager::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_window)
        return false;
    switch (event->type()) {
    case QEvent::Close:
        if (m_preventClose || isSignalConnected(QMetaMethod::fromSignal(&WindowManager::windowEvent))) {
            event->ignore();
            Q_EMIT windowEvent(Event::Close);
            return true;
        }
        break;
    case QEvent::Move:
        Q_EMIT windowEvent(Event::Move);
        break;
    case QEvent::Resize:
        Q_EMIT windowEvent(Event::Resize);
        break;
    case QEvent::Show:
        Q_EMIT windowEvent(Event::Show);
        break;
    case QEvent::Hide:
        Q_EMIT windowEvent(Event::Hide);
        break;
    case QEvent::ActivationChange:
        Q_EMIT windowEvent(m_window->isActiveWindow() ? Event::Focus : Event::Blur);
        break;
    case QEvent::WindowStateChange: {
        const auto old = static_cast<QWindowStateChangeEvent*>(event)->oldState();
        const auto now = m_window->windowState();
        if (now & Qt::WindowMinimized)
            Q_EMIT windowEvent(Event::Minimize);
        else if (now & Qt::WindowMaximized)
            Q_EMIT windowEvent(Event::Maximize);
        else if (old & Qt::WindowMinimized)
            Q_EMIT windowEvent(Event::Restore);
        else if (old & Qt::WindowMaximized)
            Q_EMIT windowEvent(Event::Unmaximize);
        break;
    }
    default:
        break;
    }
    return false;
}
