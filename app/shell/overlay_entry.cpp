#include "app/shell/overlay_entry.h"

#include <QLayout>

OverlayEntry::OverlayEntry(Builder builder, Placement placement, QWidget* parent)
    : QWidget(parent)
    , m_builder(std::move(builder))
    , m_placement(std::move(placement))
{
    rebuild();
}

void OverlayEntry::rebuild()
{
    delete m_content;
    m_content = m_builder ? m_builder(this) : nullptr;
    if (m_content) {
        m_content->setGeometry(rect());
        m_content->show();
    }
    if (parentWidget())
        place(parentWidget()->rect());
}

void OverlayEntry::place(const QRect& area)
{
    setGeometry(m_placement ? m_placement(area, m_content) : area);
}

void OverlayEntry::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_content)
        m_content->setGeometry(rect());
}

OverlayEntry::Placement OverlayEntry::fillArea()
{
    return [](const QRect& area, QWidget*) { return area; };
}

OverlayEntry::Placement OverlayEntry::topBar(int margin)
{
    return [margin](const QRect& area, QWidget* content) {
        const int width = qMax(0, area.width() - 2 * margin);
        int height = 48;
        if (content) {
            height = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
            if (content->layout() && content->layout()->hasHeightForWidth())
                height = content->layout()->totalHeightForWidth(width);
        }
        return QRect(area.left() + margin, area.top() + margin, width, qMax(height, 0));
    };
}
