/*
 * Serves three window-geometry methods, turning native rectangles into maps for the caller and a
 * map of x, y, width and height back into a rectangle. Reads go straight to the window object,
 * while placing a window is a sequence of fitting, setting and reading back that reports success
 * only when the final rectangle lies as the fit would leave it. Failures come back as error
 * replies with a fixed code and a message telling which step failed.
 */
#include "runner/window_geometry_handler.h"

#include <climits>

namespace {

const QString kInvalidBounds = QStringLiteral("INVALID_PHYSICAL_BOUNDS");
const QString kSetFailed = QStringLiteral("SET_PHYSICAL_BOUNDS_FAILED");

MethodReply invalid(const QString& message = QStringLiteral("Physical window bounds are invalid."))
{
    return MethodReply::error(kInvalidBounds, message);
}

MethodReply setFailed(const QString& message)
{
    return MethodReply::error(kSetFailed, message);
}

} // namespace

MethodReply WindowGeometryHandler::handleGeometryCall(const QString& method, const QVariant& arguments)
{
    if (method == QLatin1String("getPhysicalWindowBounds"))
        return physicalWindowBounds();
    if (method == QLatin1String("getPhysicalDisplayWorkAreas"))
        return physicalDisplayWorkAreas();
    if (method == QLatin1String("setPhysicalWindowBounds"))
        return setPhysicalWindowBounds(arguments);
    return MethodReply::notImplemented();
}

MethodReply WindowGeometryHandler::physicalWindowBounds() const
{
    // windowRect() is asked only when the window exists, so no window and an unreadable rectangle
    // end in the same error.
    const auto rect = m_window.exists() ? m_window.windowRect() : std::nullopt;
    if (!rect)
        return MethodReply::error(QStringLiteral("WINDOW_BOUNDS_UNAVAILABLE"), QStringLiteral("The main window bounds are unavailable."));
    QVariantMap map = rectToMap(*rect);
    map.insert(QStringLiteral("visible"), m_window.isVisible());
    map.insert(QStringLiteral("minimized"), m_window.isMinimized());
    return MethodReply::success(map);
}

MethodReply WindowGeometryHandler::physicalDisplayWorkAreas() const
{
    QVariantList areas;
    for (const MonitorInfo& monitor : m_window.monitors()) {
        // A monitor whose work area could not be had is left out; only when none remains does the
        // call become an error.
        if (!monitor.workArea)
            continue;
        QVariantMap map = rectToMap(*monitor.workArea);
        map.insert(QStringLiteral("primary"), monitor.primary);
        areas.append(map);
    }
    if (areas.isEmpty())
        return MethodReply::error(QStringLiteral("DISPLAY_WORK_AREAS_UNAVAILABLE"), QStringLiteral("No display work areas are available."));
    return MethodReply::success(areas);
}

// Three outcomes matter to a caller: true means placed and checked, false means the window was
// already visible and was left alone, and an error means bad arguments or a step that failed.
// Arguments are checked before the window is looked at, so bad ones are reported even when no
// window exists.
MethodReply WindowGeometryHandler::setPhysicalWindowBounds(const QVariant& arguments)
{
    if (arguments.typeId() != QMetaType::QVariantMap)
        return invalid();
    const QVariantMap map = arguments.toMap();
    const auto x = readIntArgument(map, QStringLiteral("x"));
    // Each value is read only if the one before it was there, so a height in hand proves that all
    // four are, and the dereferences below need no further checks.
    const auto y = x ? readIntArgument(map, QStringLiteral("y")) : std::nullopt;
    const auto width = y ? readIntArgument(map, QStringLiteral("width")) : std::nullopt;
    const auto height = width ? readIntArgument(map, QStringLiteral("height")) : std::nullopt;
    if (!height || *width <= 0 || *height <= 0)
        return invalid();
    // Added in 64 bits because the sum can leave the 32-bit range: x 2147483000 with width 1000
    // gives 2147484000, above the limit of 2147483647, and is refused here before the narrowing
    // below.
    const std::int64_t right = std::int64_t(*x) + *width;
    const std::int64_t bottom = std::int64_t(*y) + *height;
    if (right < INT32_MIN || right > INT32_MAX || bottom < INT32_MIN || bottom > INT32_MAX)
        return invalid(QStringLiteral("Physical window bounds exceed Win32 limits."));

    if (!m_window.exists())
        return setFailed(QStringLiteral("The main window bounds could not be applied."));
    if (m_window.isVisible())
        return MethodReply::success(false); // bounds are only placed before the first show

    const std::vector<MonitorInfo> monitors = m_window.monitors();
    const PhysicalRect target { *x, *y, std::int32_t(right), std::int32_t(bottom) };
    const auto fitted = fitIntoWorkArea(target, nearestMonitor(target, monitors));
    if (!fitted)
        return setFailed(QStringLiteral("The target display work area is unavailable."));
    if (!m_window.setWindowRect(*fitted))
        return setFailed(QStringLiteral("The main window bounds could not be applied."));
    // The system may not give exactly what was asked, so the result is read back and not assumed.
    const auto applied = m_window.windowRect();
    if (!applied)
        return setFailed(QStringLiteral("The applied window bounds could not be read back."));

    if (!sameRect(*applied, *fitted)) {
        // The window landed elsewhere (another monitor's DPI, say): fit once more for where it is.
        const std::vector<MonitorInfo> now = m_window.monitors();
        // The monitor is chosen anew from where the window actually is, which may not be the one
        // the target was nearest to.
        const auto refitted = fitIntoWorkArea(*applied, nearestMonitor(*applied, now));
        if (!refitted)
            return setFailed(QStringLiteral("The resulting display work area is unavailable."));
        // If the window already fits where it landed, it is not moved again.
        if (!sameRect(*applied, *refitted) && !m_window.setWindowRect(*refitted))
            return setFailed(QStringLiteral("The stabilized window bounds could not be applied."));
    }

    const auto final = m_window.windowRect();
    if (!final)
        return setFailed(QStringLiteral("The stabilized window bounds could not be read back."));
    // Fitting a rectangle that needs no change returns it as it is, so any difference here means
    // the window still does not fit its work area. There is no third try.
    const auto finalFit = fitIntoWorkArea(*final, nearestMonitor(*final, m_window.monitors()));
    if (!finalFit || !sameRect(*finalFit, *final))
        return setFailed(QStringLiteral("The resulting window bounds are not safely visible."));
    return MethodReply::success(true);
}
