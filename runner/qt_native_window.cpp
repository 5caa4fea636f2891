#include "runner/qt_native_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <cmath>

namespace {

PhysicalRect toPhysical(const QRect& logical, double ratio)
{
    const auto scale = [ratio](int v) { return std::int32_t(std::lround(v * ratio)); };
    return { scale(logical.x()), scale(logical.y()), scale(logical.x() + logical.width()), scale(logical.y() + logical.height()) };
}

} // namespace

double QtNativeWindow::ratio() const
{
    QScreen* screen = m_window ? m_window->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

std::optional<PhysicalRect> QtNativeWindow::windowRect() const
{
    if (!m_window)
        return std::nullopt;
    return toPhysical(m_window->frameGeometry(), ratio());
}

bool QtNativeWindow::isVisible() const
{
    return m_window && m_window->isVisible();
}

bool QtNativeWindow::isMinimized() const
{
    return m_window && m_window->isMinimized();
}

bool QtNativeWindow::setWindowRect(const PhysicalRect& rect)
{
    if (!m_window || rect.width() <= 0 || rect.height() <= 0)
        return false;
    const double r = ratio();
    const QRect frame = m_window->frameGeometry();
    const QRect client = m_window->geometry();
    const int frameWidth = frame.width() - client.width();
    const int frameHeight = frame.height() - client.height();
    m_window->move(int(std::lround(rect.left / r)), int(std::lround(rect.top / r)));
    m_window->resize(
        std::max(1, int(std::lround(rect.width() / r)) - frameWidth), std::max(1, int(std::lround(rect.height() / r)) - frameHeight));
    return true;
}

std::vector<MonitorInfo> QtNativeWindow::monitors() const
{
    std::vector<MonitorInfo> out;
    QScreen* primary = QGuiApplication::primaryScreen();
    for (QScreen* screen : QGuiApplication::screens()) {
        const double r = screen->devicePixelRatio();
        MonitorInfo info;
        info.bounds = toPhysical(screen->geometry(), r);
        if (!screen->availableGeometry().isEmpty())
            info.workArea = toPhysical(screen->availableGeometry(), r);
        info.primary = screen == primary;
        info.dpi = 96.0 * r;
        out.push_back(info);
    }
    return out;
}
