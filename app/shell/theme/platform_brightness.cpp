#include "app/shell/theme/platform_brightness.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

PlatformBrightness::PlatformBrightness()
{
    const QByteArray forced = qgetenv("VELMORA_PLATFORM_BRIGHTNESS");
    if (forced == "light" || forced == "dark")
        m_light = forced == "light";
    else if (qGuiApp) {
        m_light = paletteIsLight();
        qGuiApp->installEventFilter(this);
    }
}

bool PlatformBrightness::paletteIsLight()
{
    return QGuiApplication::palette().color(QPalette::Window).lightness() > 128;
}

bool PlatformBrightness::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange)
        set(paletteIsLight());
    return QObject::eventFilter(watched, event);
}

PlatformBrightness& PlatformBrightness::instance()
{
    static PlatformBrightness* brightness = new PlatformBrightness;
    return *brightness;
}

void PlatformBrightness::set(bool light)
{
    if (m_light == light)
        return;
    m_light = light;
    emit changed(light);
}
