#include "app/shell/home/node_list_delegate.h"

#include "app/shell/home/node_list_model.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/theme_scope.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

namespace {
constexpr int kNameGap = 5;
constexpr int kLatencyMaxWidth = 72;
constexpr int kStarSize = 48;
constexpr int kMarkWidth = 22;
constexpr int kIconSize = 18;
// Below this width of the subtitle line the rates are not shown.
constexpr int kRoomForRates = 152;

const QFont& nameFont()
{
    static const QFont font = appFont(14, 600);
    return font;
}
const QFont& smallFont()
{
    static const QFont font = appFont(12);
    return font;
}
const QFont& latencyFont()
{
    static const QFont font = appFont(12, 500);
    return font;
}

QRgb toneColor(NodeListModel::LatencyTone tone, const AppColors& c)
{
    switch (tone) {
    case NodeListModel::LatencyTone::warning:
        return c.warning;
    case NodeListModel::LatencyTone::error:
        return c.danger;
    case NodeListModel::LatencyTone::secondary:
        break;
    }
    return c.textSecondary;
}

// A rect given left to right within box, placed for the direction.
QRect placed(const QRect& box, int x, int y, int width, int height, Qt::LayoutDirection direction)
{
    const int left = direction == Qt::RightToLeft ? box.left() + box.width() - x - width : box.left() + x;
    return QRect(left, box.top() + y, width, height);
}

constexpr int kTextFlags = Qt::TextWordWrap;

// The width a wrapping label of at most 72 takes for the latency: as narrow as it can wrap
// to while it stays under four lines (under two for a half again), never over 72.
int latencyWidthFor(const QString& text)
{
    const QFontMetrics fm(latencyFont());
    const int w = kLatencyMaxWidth;
    QRect br = fm.boundingRect(0, 0, w, 2000, kTextFlags, text);
    if (br.height() < 4 * fm.lineSpacing() && br.width() > w / 2)
        br = fm.boundingRect(0, 0, w / 2, 2000, kTextFlags, text);
    if (br.height() < 2 * fm.lineSpacing() && br.width() > w / 4)
        br = fm.boundingRect(0, 0, w / 4, 2000, kTextFlags, text);
    return std::min(w, br.width());
}

// A text is laid out and aligned in its own direction, not the row's, as a label does: a Latin
// name stays left-aligned in a right-to-left row and the rates keep their order, an Arabic
// name goes right.
int alignedFor(const QString& text, Qt::Alignment alignment)
{
    const Qt::LayoutDirection direction = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    return int(QStyle::visualAlignment(direction, alignment) | Qt::AlignAbsolute)
        | (direction == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft);
}
} // namespace

NodeListDelegate::NodeListDelegate(Look look, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_look(look)
{
}

QString NodeListDelegate::favoriteActionText(bool favourite)
{
    return favourite ? QStringLiteral("Remove from favorites") : QStringLiteral("Add to favorites");
}

int NodeListDelegate::gapBelow() const
{
    if (!m_look.spaced)
        return 0;
    return m_look.narrowWindow ? 2 : 4;
}

QRect NodeListDelegate::boxIn(const QRect& cell, int tileWidth, int rowHeight, Qt::LayoutDirection direction)
{
    const int left = direction == Qt::RightToLeft ? cell.right() + 1 - kSideInset - tileWidth : cell.left() + kSideInset;
    return QRect(left, cell.top() + kTopInset, tileWidth, rowHeight);
}

QSize NodeListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    // A list row takes the view's width by itself; a tile takes its width and the gap after it.
    return QSize(m_look.dense ? m_tileWidth + kSideInset : 1, m_look.dense ? rowHeight() + kGridRowGap : rowHeight() + gapBelow());
}

NodeListDelegate::Parts NodeListDelegate::partsFor(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    Parts parts;
    const Qt::LayoutDirection dir = option.direction;
    const int tile = m_look.dense ? m_tileWidth : option.rect.width() - 2 * kSideInset;
    parts.box = boxIn(option.rect, tile, rowHeight(), dir);
    const QRect& box = parts.box;
    const int side = m_look.narrowWindow ? 14 : 16;
    const int w = box.width();
    const int h = box.height();

    // From the trailing end, as laid out left to right: the mark, the star (the whole height
    // is its surface), the latency, and the column of name and subtitle line.
    const int markX = w - side - kMarkWidth;
    parts.mark = placed(box, markX, 0, kMarkWidth, h, dir);
    const int starX = markX - kStarSize;
    parts.star = placed(box, starX, 0, kStarSize, h, dir);

    const int latencyWidth = latencyWidthFor(index.data(NodeListModel::LatencyTextRole).toString());
    const int latencyX = starX - 2 - latencyWidth;
    parts.latency = placed(box, latencyX, 0, latencyWidth, h, dir);

    // The name and the subtitle line share the height evenly, the name taking up to two lines
    // when it needs them.
    const int columnWidth = std::max(0, latencyX - 8 - side);
    const QFontMetrics nameMetrics(nameFont());
    const QString name = index.data(NodeListModel::NameRole).toString();
    const int nameNeeds = std::min(
        nameMetrics.lineSpacing() * 2, nameMetrics.boundingRect(QRect(0, 0, std::max(1, columnWidth), 2000), kTextFlags, name).height());
    const int shared = h - kNameGap;
    const int nameHeight = std::min(shared, std::max((shared + 1) / 2, nameNeeds));
    parts.name = placed(box, side, 0, columnWidth, nameHeight, dir);
    const int lineTop = nameHeight + kNameGap;
    const int lineHeight = h - lineTop;
    const bool rates = columnWidth >= kRoomForRates && !index.data(NodeListModel::RatesRole).toString().isEmpty();
    // Side by side, 8 apart, in even halves (the odd pixel to the subtitle).
    const int ratesWidth = rates ? (columnWidth - 8) / 2 : 0;
    const int subtitleWidth = rates ? columnWidth - 8 - ratesWidth : columnWidth;
    parts.subtitle = placed(box, side, lineTop, subtitleWidth, lineHeight, dir);
    if (rates)
        parts.rates = placed(box, side + subtitleWidth + 8, lineTop, ratesWidth, lineHeight, dir);
    return parts;
}

void NodeListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const AppColors c = AppColors::of(option.widget);
    const Parts parts = partsFor(option, index);
    const Qt::LayoutDirection dir = option.direction;
    const bool chosen = index.data(NodeListModel::ChosenRole).toBool();
    const bool favourite = index.data(NodeListModel::FavoriteRole).toBool();
    const auto tone = NodeListModel::LatencyTone(index.data(NodeListModel::LatencyToneRole).toInt());

    painter->save();
    painter->setLayoutDirection(dir);
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(parts.box), 8, 8);
    if (chosen)
        painter->fillPath(path, QColor::fromRgba(colorAtPercent(c.accent, 3.5)));
    const AppThemePtr& theme = ThemeScope::instance().theme();
    const bool pressed = m_pressed == index && !m_pressedOnStar;
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
    const bool focused = option.state.testFlag(QStyle::State_HasFocus) && option.widget && option.widget->hasFocus();
    if (theme && (pressed || hovered || focused))
        painter->fillPath(path, QColor::fromRgba(pressed ? theme->splash : (hovered ? theme->hover : theme->highlight)));
    // The star's own surface feedback.
    const bool starPressed = m_pressed == index && m_pressedOnStar;
    if (theme && (starPressed || m_starHover == index)) {
        QPainterPath star;
        star.addRoundedRect(QRectF(parts.star), 8, 8);
        painter->fillPath(star, QColor::fromRgba(starPressed ? theme->splash : theme->hover));
    }
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->fillRect(QRect(parts.box.left(), parts.box.bottom(), parts.box.width(), 1), QColor::fromRgba(colorAtPercent(c.border, 32)));

    const Qt::Alignment leading = Qt::AlignLeft | Qt::AlignVCenter;
    const QString name = index.data(NodeListModel::NameRole).toString();
    painter->setFont(nameFont());
    painter->setPen(QColor::fromRgba(tone == NodeListModel::LatencyTone::error ? c.danger : c.textPrimary));
    painter->save();
    painter->setClipRect(parts.name, Qt::IntersectClip);
    painter->drawText(parts.name, alignedFor(name, leading) | kTextFlags, name);
    painter->restore();

    painter->setFont(smallFont());
    painter->setPen(QColor::fromRgba(c.textSecondary));
    painter->save();
    painter->setClipRect(parts.subtitle, Qt::IntersectClip);
    const QString subtitle = index.data(NodeListModel::SubtitleRole).toString();
    painter->drawText(parts.subtitle, alignedFor(subtitle, leading), subtitle);
    painter->restore();
    if (!parts.rates.isEmpty()) {
        painter->save();
        painter->setClipRect(parts.rates, Qt::IntersectClip);
        const QString rates = index.data(NodeListModel::RatesRole).toString();
        painter->drawText(parts.rates, alignedFor(rates, leading), rates);
        painter->restore();
    }

    painter->setFont(latencyFont());
    painter->setPen(QColor::fromRgba(toneColor(tone, c)));
    const QString latency = index.data(NodeListModel::LatencyTextRole).toString();
    painter->drawText(parts.latency, alignedFor(latency, Qt::AlignRight | Qt::AlignVCenter) | kTextFlags, latency);

    paintIcon(*painter, parts.star, favourite ? AppIcon::favorite : AppIcon::favoriteBorder, kIconSize,
        favourite ? c.textSecondary : colorAtPercent(c.textSecondary, 55));
    if (chosen)
        paintIcon(*painter, parts.mark, AppIcon::check, kIconSize, c.accent);
    painter->restore();
}

bool NodeListDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() == QEvent::ToolTip && index.isValid()) {
        if (partsFor(option, index).star.contains(event->pos())) {
            QToolTip::showText(event->globalPos(), favoriteActionText(index.data(NodeListModel::FavoriteRole).toBool()), view->viewport());
            return true;
        }
        QToolTip::hideText();
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}
