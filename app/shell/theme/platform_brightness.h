#pragma once

// Whether the desktop prefers a light look, for the theme mode "system". Read once from the
// platform palette before the application installs its own; VELMORA_PLATFORM_BRIGHTNESS
// (light|dark) overrides it, and set() is for tests and a later desktop watcher.
//
// Threads: main thread. changed() when the value changes.

#include <QObject>

class PlatformBrightness : public QObject {
    Q_OBJECT
public:
    static PlatformBrightness &instance();
    bool isLight() const { return m_light; }
    void set(bool light);

signals:
    void changed(bool light);

private:
    PlatformBrightness();
    bool m_light = false;
};
