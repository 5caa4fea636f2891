#pragma once

// Whether the desktop prefers a light look, for the theme mode "system": read from the
// platform's application palette, and again whenever the desktop changes that palette (the
// application never sets it; the root paints with its own widget palette).
// VELMORA_PLATFORM_BRIGHTNESS (light|dark) fixes it instead; set() is for tests.
//
// Threads: main thread. changed() when the value changes.

#include <QObject>

class PlatformBrightness : public QObject {
    Q_OBJECT
public:
    static PlatformBrightness& instance();
    bool isLight() const { return m_light; }
    void set(bool light);

signals:
    void changed(bool light);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PlatformBrightness();
    static bool paletteIsLight();
    bool m_light = false;
};
