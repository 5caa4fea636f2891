#include "app/pages/rules/entries/rule_entry_action_chip.h"

#include "app/shell/l10n/app_localizations.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/color_math.h"

#include <QPainter>
#include <QPainterPath>

RuleEntryActionChip::RuleEntryActionChip(RuleEntryAction action, QWidget* parent)
    : QToolButton(parent)
    , m_action(action)
{
    setText(labelFor(action));
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setPixelSize(12);
    f.setBold(true);
    setFont(f);
}

QString RuleEntryActionChip::labelFor(RuleEntryAction action)
{
    switch (action) {
    case RuleEntryAction::proxy:
        return AppLocalizations::of().ruleCategoryProxy();
    case RuleEntryAction::block:
        return AppLocalizations::of().ruleActionBlockShort();
    case RuleEntryAction::direct:
        break;
    }
    return AppLocalizations::of().ruleCategoryDirect();
}

QRgb RuleEntryActionChip::toneColor() const
{
    const AppColors& c = AppColors::of(this);
    switch (m_action) {
    case RuleEntryAction::block:
        return c.danger;
    case RuleEntryAction::proxy:
        return c.accent;
    case RuleEntryAction::direct:
        break;
    }
    return c.info;
}

QSize RuleEntryActionChip::sizeHint() const
{
    const QFontMetrics fm(font());
    return QSize(fm.horizontalAdvance(text()) + 30, fm.height() + 10);
}

void RuleEntryActionChip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor tone = QColor::fromRgb(toneColor());
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = tone;
    fill.setAlphaF(0.12);
    QColor border = tone;
    border.setAlphaF(0.40);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(box, 8, 8);
    p.setPen(tone);
    p.setFont(font());
    const QRect textRect = rect().adjusted(8, 0, -18, 0);
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
    // The drop-down arrow.
    const QPointF c(width() - 11.0, height() / 2.0);
    QPainterPath arrow;
    arrow.moveTo(c.x() - 4, c.y() - 2);
    arrow.lineTo(c.x() + 4, c.y() - 2);
    arrow.lineTo(c.x(), c.y() + 3);
    arrow.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(tone);
    p.drawPath(arrow);
}
