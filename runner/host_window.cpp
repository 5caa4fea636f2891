#include "runner/host_window.h"

#include "app/platform/desktop_channels.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

HostWindow::HostWindow(ViewFactory viewFactory, QStringList arguments, Clock& clock)
    : m_viewFactory(std::move(viewFactory))
    , m_arguments(std::move(arguments))
    , m_clock(clock)
    , m_native(this)
    , m_geometry(m_native)
    , m_geometryChannel(kWindowGeometryChannel)
{
}

HostWindow::~HostWindow()
{
    // Channel first, so no geometry call reaches a half-destroyed window; then the view.
    m_showFallback.cancel();
    m_geometryChannel.setMethodCallHandler(this, {});
}

bool HostWindow::create(const QString& title, const QPoint& origin, const QSize& size)
{
    setWindowTitle(title);
    setObjectName(QStringLiteral("host_window"));
    move(origin);
    resize(size);
    return onCreated();
}

bool HostWindow::onCreated()
{
    m_view = m_viewFactory ? m_viewFactory(this, m_arguments) : nullptr;
    if (!m_view)
        return false;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_view);
    m_view->setFocus();

    m_geometryChannel.setMethodCallHandler(
        this, [this](const QString& method, const QVariant& arguments) { return m_geometry.handleGeometryCall(method, arguments); });

    m_showFallback = m_clock.singleShot(kShowFallbackDelay, this, [this] {
        if (!isVisible())
            show();
    });
    return true;
}

bool HostWindow::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Show:
        m_showFallback.cancel(); // the first show disarms the fallback for good
        break;
    case QEvent::Close: {
        // The application's window manager sees the close first and may have refused it.
        const bool handled = QWidget::event(event);
        if (event->isAccepted() && m_quitOnClose)
            QCoreApplication::quit();
        return handled;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

void HostWindow::notifyPower(const QString& method)
{
    if (!m_view)
        return;
    MethodChannel(kDesktopPowerChannel).invokeMethodOneWay(method);
}

bool HostWindow::activateFromSecondInstance()
{
    if (!m_view)
        return false;
    if (isMinimized()) // back to the state it was minimized from, maximized included
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    moveIntoPrimaryWorkArea();
    raise();
    activateWindow();
    return true;
}

void HostWindow::moveIntoPrimaryWorkArea()
{
    const QRect frame = frameGeometry();
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->geometry().intersects(frame))
            return;
    }
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary || frame.width() <= 0 || frame.height() <= 0)
        return;
    const QRect area = primary->availableGeometry();
    const int w = std::min(frame.width(), area.width());
    const int h = std::min(frame.height(), area.height());
    if (w <= 0 || h <= 0)
        return;
    move(area.x() + (area.width() - w) / 2, area.y() + (area.height() - h) / 2);
    resize(w - (frame.width() - width()), h - (frame.height() - height()));
}
