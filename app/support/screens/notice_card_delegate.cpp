#include "app/support/screens/notice_card_delegate.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/hover_card.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/theme_scope.h"
#include "app/support/announcement_list_model.h"
#include "app/support/screens/notice_image_loader.h"

#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace {

constexpr char32_t kNewIcon = 0xF234;
constexpr char32_t kSeenIcon = 0xF237;
constexpr char32_t kClockIcon = 0xEF11;
constexpr int kCardRadius = 18;
constexpr int kClockSize = 14;
constexpr int kBodyPixelSize = 16;
constexpr double kBodyLineHeight = 1.6;

struct CardMetrics {
    int pad, gapBelow, iconBox, iconRadius, glyph, headerGap, badgeGap, dateGap, bodyGap, badgePadX, badgePadY;
};

CardMetrics metricsFor(bool compact)
{
    return compact ? CardMetrics { 14, 8, 36, 8, 18, 10, 6, 3, 12, 6, 2 } : CardMetrics { 20, 12, 42, 10, 22, 12, 8, 4, 16, 8, 3 };
}

const QFont& titleFont()
{
    static const QFont font = appFont(16, 700);
    return font;
}

const QFont& badgeFont()
{
    static const QFont font = appFont(12, 700);
    return font;
}

const QFont& dateFont()
{
    static const QFont font = appFont(12);
    return font;
}

struct Heading {
    QString title;
    QString date;
    bool isNew = false;
};

Heading headingOf(const QModelIndex& index)
{
    return Heading { index.data(AnnouncementListModel::TitleRole).toString(), index.data(AnnouncementListModel::DateTextRole).toString(),
        index.data(AnnouncementListModel::NewRole).toBool() };
}

QSize badgeSize(const QString& text, const CardMetrics& m)
{
    const QFontMetrics fm(badgeFont());
    return QSize(fm.horizontalAdvance(text) + 2 * m.badgePadX, fm.height() + 2 * m.badgePadY);
}

// The card's parts left to right from its top left corner, for a body of that height.
NoticeCardDelegate::Parts layoutCard(const QRect& card, const Heading& h, const QString& badgeText, int bodyHeight, const CardMetrics& m)
{
    NoticeCardDelegate::Parts p;
    const QRect inner = card.adjusted(m.pad, m.pad, -m.pad, -m.pad);
    const QSize badge = h.isNew ? badgeSize(badgeText, m) : QSize();
    const int titleLeft = inner.left() + m.iconBox + m.headerGap;
    const int titleWidth = std::max(1, inner.right() + 1 - titleLeft - (h.isNew ? badge.width() + m.badgeGap : 0));
    const QFontMetrics titleMetrics(titleFont());
    const int titleHeight
        = std::max(titleMetrics.height(), titleMetrics.boundingRect(QRect(0, 0, titleWidth, 1 << 20), Qt::TextWordWrap, h.title).height());
    const int titleRow = std::max(titleHeight, badge.height());
    const bool dated = !h.date.isEmpty();
    const int dateHeight = dated ? std::max(kClockSize, QFontMetrics(dateFont()).height()) : 0;
    const int headings = titleRow + (dated ? m.dateGap + dateHeight : 0);
    const int header = std::max(m.iconBox, headings);
    const int headingsTop = inner.top() + (header - headings) / 2;

    p.icon = QRect(inner.left(), inner.top() + (header - m.iconBox) / 2, m.iconBox, m.iconBox);
    p.title = QRect(titleLeft, headingsTop + (titleRow - titleHeight) / 2, titleWidth, titleHeight);
    if (h.isNew)
        p.badge = QRect(QPoint(inner.right() + 1 - badge.width(), headingsTop + (titleRow - badge.height()) / 2), badge);
    if (dated) {
        const int top = headingsTop + titleRow + m.dateGap;
        p.clock = QRect(titleLeft, top, kClockSize, dateHeight);
        const int dateLeft = p.clock.right() + 1 + m.dateGap;
        p.date = QRect(dateLeft, top, std::max(1, inner.right() + 1 - dateLeft), dateHeight);
    }
    int bottom = inner.top() + header;
    if (bodyHeight > 0) {
        p.body = QRect(inner.left(), bottom + m.bodyGap, inner.width(), bodyHeight);
        bottom = p.body.bottom() + 1;
    }
    p.card = QRect(card.left(), card.top(), card.width(), bottom + m.pad - card.top());
    return p;
}

NoticeCardDelegate::Parts mirrored(NoticeCardDelegate::Parts p, Qt::LayoutDirection direction)
{
    if (direction != Qt::RightToLeft)
        return p;
    for (QRect* r : { &p.icon, &p.title, &p.badge, &p.clock, &p.date, &p.body }) {
        if (!r->isNull())
            *r = QStyle::visualRect(direction, p.card, *r);
    }
    return p;
}

void fillRounded(QPainter* painter, const QRectF& rect, double radius, QRgb fill, QRgb border = 0)
{
    QPainterPath path;
    const QRectF box = border ? rect.adjusted(0.5, 0.5, -0.5, -0.5) : rect;
    path.addRoundedRect(box, radius, radius);
    painter->fillPath(path, QColor::fromRgba(fill));
    if (border) {
        painter->setPen(QPen(QColor::fromRgba(border), 1.0));
        painter->drawPath(path);
    }
}

} // namespace

NoticeCardDelegate::NoticeCardDelegate(NoticeImageLoader* images, QAbstractItemView* view)
    : QStyledItemDelegate(view)
    , m_images(images)
    , m_view(view)
{
    if (m_images)
        connect(m_images, &NoticeImageLoader::imageReady, this, &NoticeCardDelegate::pictureArrived);
}

void NoticeCardDelegate::setLook(bool compact, int sideInset, int bottomPadding)
{
    if (compact == m_compact && sideInset == m_side && bottomPadding == m_bottomPadding)
        return;
    m_compact = compact;
    m_side = sideInset;
    m_bottomPadding = bottomPadding;
    // The paddings change every height.
    m_bodyHeights.clear();
}

void NoticeCardDelegate::setBodyDrawnElsewhere(int row)
{
    m_bodyElsewhere = row;
}

void NoticeCardDelegate::reset()
{
    m_documents.clear();
    m_bodyHeights.clear();
    m_bodyElsewhere = -1;
}

void NoticeCardDelegate::dropDocuments()
{
    m_documents.clear();
}

int NoticeCardDelegate::listWidth() const
{
    return m_view ? m_view->viewport()->width() : 400;
}

int NoticeCardDelegate::bodyWidth(int cardWidth) const
{
    return std::max(1, cardWidth - 2 * metricsFor(m_compact).pad);
}

QRgb NoticeCardDelegate::bodyTextColor() const
{
    return AppColors::of(m_view).textSecondary;
}

std::shared_ptr<NoticeDocument> NoticeCardDelegate::document(const QModelIndex& index) const
{
    const QString content = index.data(AnnouncementListModel::ContentRole).toString();
    if (content.isEmpty())
        return nullptr;
    const int width = bodyWidth(listWidth() - 2 * m_side);
    const auto kept = m_documents.find(index.row());
    if (kept != m_documents.end()) {
        kept->used = ++m_useTick;
        if (int(kept->document->textWidth()) != width)
            kept->document->setTextWidth(width);
        return kept->document;
    }
    RichTextStyle style;
    style.color = role::of(&AppColors::textSecondary);
    style.pixelSize = kBodyPixelSize;
    style.lineHeight = kBodyLineHeight;
    const QPointer<NoticeImageLoader> loader(m_images);
    auto document = std::make_shared<NoticeDocument>(content, detectRichContentType(content), style.pixelSize, style.lineHeight,
        NoticeDocument::colorsFor(m_view, style, role::of(&AppColors::accent)),
        [loader](const QUrl& url) { return loader ? loader->image(url) : std::nullopt; });
    // As the reader wraps (a long link breaks anywhere rather than leaving the card), so a
    // body keeps its lines when the reader takes it over.
    QTextOption option = document->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document->setDefaultTextOption(option);
    document->setTextWidth(width);
    ++m_built;
    if (m_documents.size() >= kKeptDocuments) {
        auto oldest = m_documents.begin();
        for (auto it = m_documents.begin(); it != m_documents.end(); ++it) {
            if (it->used < oldest->used)
                oldest = it;
        }
        m_documents.erase(oldest);
    }
    m_documents.insert(index.row(), Kept { document, ++m_useTick });
    if (onDocumentReplaced)
        onDocumentReplaced(index.row());
    return document;
}

int NoticeCardDelegate::estimatedBodyHeight(const QString& content, int width) const
{
    // Half the size in width per character and a paragraph every two line breaks: close
    // enough until the row is shown and laid out.
    const double line = kBodyPixelSize * kBodyLineHeight;
    const double perLine = std::max(1.0, width / (kBodyPixelSize * 0.5));
    const int lines = int(std::ceil(double(content.size()) * 0.8 / perLine)) + int(content.count(QLatin1Char('\n')) / 2);
    return int(std::max(1, lines) * line);
}

int NoticeCardDelegate::cardHeight(const QModelIndex& index, int cardWidth) const
{
    const QString content = index.data(AnnouncementListModel::ContentRole).toString();
    const int width = bodyWidth(cardWidth);
    int body = 0;
    if (!content.isEmpty()) {
        const auto heights = m_bodyHeights.constFind(index.row());
        if (heights != m_bodyHeights.constEnd() && heights->contains(width)) {
            body = heights->value(width);
        } else if (m_documents.contains(index.row())) {
            body = std::max(1, int(std::ceil(document(index)->size().height())));
            m_bodyHeights[index.row()].insert(width, body);
        } else {
            body = estimatedBodyHeight(content, width);
        }
    }
    const CardMetrics m = metricsFor(m_compact);
    const Heading h = headingOf(index);
    return layoutCard(QRect(0, 0, cardWidth, 0), h, AppLocalizations::of(m_view).noticeNewBadge(), body, m).card.height();
}

int NoticeCardDelegate::rowHeight(const QModelIndex& index) const
{
    const bool last = index.model() && index.row() == index.model()->rowCount() - 1;
    return cardHeight(index, listWidth() - 2 * m_side) + metricsFor(m_compact).gapBelow + (last ? m_bottomPadding : 0);
}

QSize NoticeCardDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    return QSize(listWidth(), rowHeight(index));
}

bool NoticeCardDelegate::prepare(const QModelIndex& index, int listedHeight) const
{
    if (const std::shared_ptr<NoticeDocument> body = document(index)) {
        const int width = bodyWidth(listWidth() - 2 * m_side);
        m_bodyHeights[index.row()].insert(width, std::max(1, int(std::ceil(body->size().height()))));
    }
    return rowHeight(index) != listedHeight;
}

QRect NoticeCardDelegate::cardRectOf(const QRect& rowRect, int row) const
{
    const CardMetrics m = metricsFor(m_compact);
    const bool last = m_view && m_view->model() && row == m_view->model()->rowCount() - 1;
    return rowRect.adjusted(m_side, 0, -m_side, -(m.gapBelow + (last ? m_bottomPadding : 0)));
}

NoticeCardDelegate::Parts NoticeCardDelegate::parts(const QRect& rowRect, const QModelIndex& index) const
{
    const CardMetrics m = metricsFor(m_compact);
    const QRect card = cardRectOf(rowRect, index.row());
    int body = 0;
    if (!index.data(AnnouncementListModel::ContentRole).toString().isEmpty()) {
        const Heading h = headingOf(index);
        // The body takes what the card has below its header.
        const int header = layoutCard(card, h, AppLocalizations::of(m_view).noticeNewBadge(), 0, m).card.height();
        body = std::max(0, card.height() - header - m.bodyGap);
    }
    const Parts p = layoutCard(card, headingOf(index), AppLocalizations::of(m_view).noticeNewBadge(), body, m);
    return mirrored(p, m_view ? m_view->layoutDirection() : Qt::LeftToRight);
}

void NoticeCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    painter->setClipRect(option.rect);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::TextAntialiasing);
    // Cards' shadows reach into the rows beside them; each row draws what falls into it.
    if (ThemeScope::instance().isLight() && m_view) {
        const QList<BoxShadow> shadows = cardShadows(m_view, true);
        for (int row : { index.row() - 1, index.row() + 1, index.row() }) {
            const QModelIndex at = index.siblingAtRow(row);
            if (!at.isValid())
                continue;
            const QRect rowRect = row == index.row() ? option.rect : m_view->visualRect(at);
            if (!rowRect.isValid())
                continue;
            paintBoxShadows(*painter, QRectF(cardRectOf(rowRect, row)).adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, shadows);
        }
    }
    paintCard(painter, option.rect, index);
    painter->restore();
    if (onPainted)
        onPainted(index);
}

void NoticeCardDelegate::paintCard(QPainter* painter, const QRect& rowRect, const QModelIndex& index) const
{
    const AppColors c = AppColors::of(m_view);
    const Heading h = headingOf(index);
    const CardMetrics m = metricsFor(m_compact);
    const Parts p = parts(rowRect, index);
    const Qt::LayoutDirection direction = m_view ? m_view->layoutDirection() : Qt::LeftToRight;
    const Qt::Alignment leading = QStyle::visualAlignment(direction, Qt::AlignLeft);

    fillRounded(painter, p.card, kCardRadius, c.surface, h.isNew ? colorAtPercent(c.accent, 32) : c.border);
    fillRounded(painter, p.icon, m.iconRadius, h.isNew ? colorAtPercent(c.accent, 10) : c.surfaceRaised);
    paintIcon(*painter, p.icon, h.isNew ? kNewIcon : kSeenIcon, m.glyph, h.isNew ? c.accent : c.textSecondary);

    painter->setFont(titleFont());
    painter->setPen(QColor::fromRgba(c.textPrimary));
    painter->drawText(p.title, int(leading | Qt::AlignTop | Qt::TextWordWrap), h.title);
    if (h.isNew) {
        fillRounded(painter, p.badge, 4, c.danger);
        painter->setFont(badgeFont());
        painter->setPen(QColor::fromRgba(blackOrWhiteFor(c.danger)));
        painter->drawText(p.badge, Qt::AlignCenter, AppLocalizations::of(m_view).noticeNewBadge());
    }
    if (!h.date.isEmpty()) {
        paintIcon(*painter, p.clock, kClockIcon, kClockSize, c.textMuted);
        painter->setFont(dateFont());
        painter->setPen(QColor::fromRgba(c.textMuted));
        painter->drawText(p.date, int(leading | Qt::AlignVCenter), h.date);
    }
    if (p.body.isEmpty() || index.row() == m_bodyElsewhere)
        return;
    const std::shared_ptr<NoticeDocument> body = document(index);
    if (!body)
        return;
    painter->save();
    painter->translate(p.body.topLeft());
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, QColor::fromRgba(bodyTextColor()));
    context.clip = QRectF(0, 0, p.body.width(), p.body.height());
    painter->setClipRect(context.clip, Qt::IntersectClip);
    body->documentLayout()->draw(painter, context);
    painter->restore();
}

void NoticeCardDelegate::pictureArrived(const QUrl& url)
{
    for (auto it = m_documents.begin(); it != m_documents.end(); ++it) {
        if (!it->document->awaits(url))
            continue;
        it->document->markContentsDirty(0, it->document->characterCount());
        m_bodyHeights.remove(it.key());
        if (m_view && m_view->model())
            emit sizeHintChanged(m_view->model()->index(it.key(), 0));
    }
}
