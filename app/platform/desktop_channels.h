#pragma once

#include <QString>

// The two method channels between the runner and the application.
inline const QString kWindowGeometryChannel = QStringLiteral("com.brammoric.app/windows_window_geometry");
inline const QString kDesktopPowerChannel = QStringLiteral("com.brammoric.app/desktop_power");
