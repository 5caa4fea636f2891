#include "app/shell/theme/platform_brightness.h"

#include <QGuiApplication>
#include <QPalette>

PlatformBrightness::PlatformBrightness()
{
    const QByteArray forced = qgetenv("VELMORA_PLATFORM_BRIGHTNESS");
    if (forced == "light" || forced == "dark")
        m_light = forced == "light";
    else if (qGuiApp)
        m_light = QGuiApplication::palette().color(QPalette::Window).lightness() > 128;
}

PlatformBrightness &PlatformBrightness::instance()
{
    static PlatformBrightness *brightness = new PlatformBrightness;
    return *brightness;
}

void PlatformBrightness::set(bool light)
{
    if (m_light == light)
        return;
    m_light = light;
    emit changed(light);
}
