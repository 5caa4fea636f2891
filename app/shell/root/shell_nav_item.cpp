#include "app/shell/root/shell_nav_item.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/theme_scope.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>

ShellNavItem::ShellNavItem(
    const QString& key, Form form, const QString& label, char32_t icon, std::function<void()> onActivate, QWidget* parent)
    : QWidget(parent)
    , m_form(form)
    , m_label(label)
    , m_icon(icon)
    , m_selectedIcon(icon)
    , m_onActivate(std::move(onActivate))
{
    setObjectName(key);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    if (m_form == Form::actionIcon) {
        setFixedSize(48, 48);
        setToolTip(label);
    } else if (m_form == Form::titleTab) {
        setMinimumHeight(48);
        // The whole label, for when it has to be elided to fit the tab.
        setToolTip(label);
    }
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
}

void ShellNavItem::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    update();
}

void ShellNavItem::setLabel(const QString& label)
{
    m_label = label;
    setAccessibleName(label);
    if (m_form == Form::actionIcon || m_form == Form::titleTab)
        setToolTip(label);
    update();
}

void ShellNavItem::setIcons(char32_t selectedIcon, char32_t unselectedIcon)
{
    m_selectedIcon = selectedIcon;
    m_icon = unselectedIcon;
    update();
}

void ShellNavItem::activate()
{
    if (m_onActivate)
        m_onActivate();
}

namespace {
// The label wrapped at word boundaries into lines of at most `width`; a word wider than that
// makes the result unusable, reported by an empty list.
QStringList wrapWords(const QString& label, const QFont& font, int width)
{
    QTextLayout layout(label, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (line.naturalTextWidth() > width)
            return {};
        lines << label.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}
} // namespace

ShellNavItem::FittedLabel ShellNavItem::fitTitleTabLabel(const QString& label, QFont font, int width)
{
    width = std::max(width, 1);
    for (int size = 14; size >= 10; --size) {
        font.setPixelSize(size);
        const QStringList lines = wrapWords(label, font, width);
        if (!lines.isEmpty() && lines.size() <= 2)
            return { font, lines };
    }
    // A word too long even at the smallest size: one line with an ellipsis, never a word split
    // across two lines ("Subscripti" over "on").
    return { font, { QFontMetrics(font).elidedText(label.simplified(), Qt::ElideRight, width) } };
}

QSize ShellNavItem::sizeHint() const
{
    if (m_form == Form::actionIcon)
        return QSize(48, 48);
    if (m_form == Form::bottomItem)
        return QSize(64, 56);
    return QSize(64, 48);
}

// Taken here, so a press on an item never reaches the title bar and starts a window drag.
void ShellNavItem::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}

void ShellNavItem::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        activate();
}

void ShellNavItem::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        activate();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ShellNavItem::paintEvent(QPaintEvent*)
{
    const AppColors c = AppColors::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRgb tint = colorAtPercent(c.accent, 10);
    if (m_form == Form::bottomItem) {
        // The indicator around the icon, then the label below it.
        const QRect indicator(width() / 2 - 28, 4, 56, 30);
        if (m_selected) {
            QPainterPath path;
            path.addRoundedRect(indicator, 12, 12);
            painter.fillPath(path, QColor::fromRgba(tint));
        }
        paintIcon(painter, indicator, shownIcon(), 22, m_selected ? c.accent : c.textSecondary);
        QFont font = painter.font();
        font.setPixelSize(12);
        font.setWeight(m_selected ? QFont::DemiBold : QFont::Normal);
        painter.setFont(font);
        painter.setPen(QColor::fromRgba(m_selected ? c.textPrimary : c.textSecondary));
        const QRect text(0, indicator.bottom() + 4, width(), height() - indicator.bottom() - 4);
        painter.drawText(text, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
            painter.fontMetrics().elidedText(m_label, Qt::ElideRight, width() * 2));
        return;
    }
    if (m_selected) {
        QPainterPath path;
        path.addRoundedRect(rect().adjusted(0, 0, 0, 0), 12, 12);
        painter.fillPath(path, QColor::fromRgba(tint));
    }
    if (m_form == Form::actionIcon) {
        paintIcon(painter, rect(), shownIcon(), 22, m_selected ? c.accent : c.textSecondary);
        return;
    }
    if (m_selected)
        painter.fillRect(QRect(14, height() - 3, width() - 28, 2), QColor::fromRgba(c.accent));
    QFont font = painter.font();
    font.setWeight(m_selected ? QFont::DemiBold : QFont::Medium);
    // Fitted in the weight of the selected state, so selecting a tab never reflows its label.
    QFont fitting = font;
    fitting.setWeight(QFont::DemiBold);
    const QRect area = rect().adjusted(kTabTextInset, 0, -kTabTextInset, 0);
    const FittedLabel fitted = fitTitleTabLabel(m_label, fitting, area.width());
    font.setPixelSize(fitted.font.pixelSize());
    painter.setFont(font);
    painter.setPen(QColor::fromRgba(m_selected ? c.textPrimary : c.textSecondary));
    painter.drawText(area, Qt::AlignCenter, fitted.lines.join(u'\n'));
}
