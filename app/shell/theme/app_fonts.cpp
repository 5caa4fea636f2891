#include "app/shell/theme/app_fonts.h"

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
