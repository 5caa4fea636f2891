#include "app/shell/kit/icon_view.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/theme/theme_scope.h"

#include <QPainter>

IconView::IconView(char32_t codePoint, int pixelSize, ColorRole color, QWidget* parent)
    : QWidget(parent)
    , m_codePoint(codePoint)
    , m_size(pixelSize)
    , m_color(std::move(color))
{
    setFixedSize(pixelSize, pixelSize);
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
}

void IconView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintIcon(painter, rect(), m_codePoint, m_size, color(), layoutDirection() == Qt::RightToLeft && isDirectionalIcon(m_codePoint));
}
