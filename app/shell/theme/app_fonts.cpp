#include "app/shell/theme/app_fonts.h"

#include <QFontDatabase>
#include <QFontMetrics>

const QStringList& appFontFamilies()
{
    static const QStringList families { QStringLiteral("Segoe UI"), QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei"),
        QStringLiteral("Noto Sans SC"), QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans Arabic"),
        QStringLiteral("sans-serif") };
    return families;
}

QFont appFont(int pixelSize, int weight)
{
    QFont font;
    font.setFamilies(appFontFamilies());
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    return font;
}

void warmUpAppFonts()
{
    QFontDatabase::families();
    // The metrics load an engine for the list, which asks for the fallback families.
    QFontMetrics(appFont(14)).leading();
}
