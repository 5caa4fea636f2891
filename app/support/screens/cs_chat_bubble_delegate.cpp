#include "app/support/screens/cs_chat_bubble_delegate.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/motion.h"
#include "app/shell/kit/raster_picture.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/color_math.h"
#include "app/support/chat_image_sizes.h"
#include "app/support/cs_chat_message_model.h"
#include "app/support/cs_chat_session.h"
#include "app/support/screens/chat_image_codec.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolTip>

#include <cmath>

namespace {

constexpr int kCacheEntries = 40;

QColor withAlpha(QRgb color, double opacity)
{
    QColor c = QColor::fromRgba(color);
    c.setAlphaF(float(opacity));
    return c;
}

// Corners of 16 but the one at the bottom of the speaker's side, which is 4.
QPainterPath bubblePath(const QRectF& r, bool tailRight)
{
    const double big = 16, small = 4;
    const double bl = tailRight ? big : small;
    const double br = tailRight ? small : big;
    QPainterPath p;
    p.moveTo(r.left() + big, r.top());
    p.lineTo(r.right() - big, r.top());
    p.quadTo(r.right(), r.top(), r.right(), r.top() + big);
    p.lineTo(r.right(), r.bottom() - br);
    p.quadTo(r.right(), r.bottom(), r.right() - br, r.bottom());
    p.lineTo(r.left() + bl, r.bottom());
    p.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - bl);
    p.lineTo(r.left(), r.top() + big);
    p.quadTo(r.left(), r.top(), r.left() + big, r.top());
    p.closeSubpath();
    return p;
}

// Lines of text at the bubble's line height; the layout's height and widest line.
QSizeF layoutText(QTextLayout& layout, double width)
{
    const double lineHeight = CsChatBubbleDelegate::kTextSize * CsChatBubbleDelegate::kLineHeight;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0, widest = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y + (lineHeight - line.height()) / 2));
        widest = std::max(widest, line.naturalTextWidth());
        y += lineHeight;
    }
    layout.endLayout();
    return QSizeF(std::ceil(widest), std::ceil(std::max(y, lineHeight)));
}

} // namespace

CsChatBubbleDelegate::CsChatBubbleDelegate(CsChatSession* session, QAbstractItemView* view, WorkerExecutor* pictureWorker)
    : QStyledItemDelegate(view)
    , m_session(session)
    , m_view(view)
    , m_pictureWorker(pictureWorker)
{
    m_thumbnails.images.setMaxCost(kCacheEntries);
    m_localThumbnails.images.setMaxCost(kCacheEntries);
}

CsChatBubbleDelegate::~CsChatBubbleDelegate()
{
    m_entryTick.cancel();
}

QFont CsChatBubbleDelegate::textFont() const
{
    QFont font = m_view ? m_view->font() : QFont();
    font.setPixelSize(int(kTextSize));
    return font;
}

QString CsChatBubbleDelegate::failureLabel() const
{
    return AppLocalizations::of(m_view).csChatImageFailed();
}

int CsChatBubbleDelegate::maxBubbleWidth() const
{
    const QWidget* window = m_view ? m_view->window() : nullptr;
    return int(chatBubbleMaxWidth(window ? window->width() : 0));
}

CsChatBubbleDelegate::Content CsChatBubbleDelegate::contentOf(const QModelIndex& index) const
{
    Content c;
    if (!index.data(CsChatMessageModel::IsImageRole).toBool())
        return c;
    const QVariant local = index.data(CsChatMessageModel::LocalImageRole);
    if (local.isValid()) {
        c.bytes = local.toByteArray();
        const QImage* image = thumbnail(m_localThumbnails, qint64(qHash(c.bytes)), c.bytes, index);
        if (!image) {
            c.kind = Content::placeholder;
            return c;
        }
        c.image = *image;
        c.kind = c.image.isNull() ? Content::failure : Content::picture;
        return c;
    }
    const qint64 seq = index.data(CsChatMessageModel::SeqRole).toLongLong();
    if (index.data(CsChatMessageModel::FailedRole).toBool() || m_session->imageFailed(seq)) {
        c.kind = Content::failure;
        return c;
    }
    const std::optional<QByteArray> bytes = m_session->imageBytes(seq);
    if (!bytes) {
        // Drawing it asks for it; a fetch already under way is not started twice.
        m_session->loadThumbnail(seq);
        c.kind = Content::placeholder;
        return c;
    }
    c.bytes = *bytes;
    const QImage* image = thumbnail(m_thumbnails, seq, *bytes, index);
    if (!image) {
        c.kind = Content::placeholder;
        return c;
    }
    c.image = *image;
    c.kind = c.image.isNull() ? Content::failure : Content::picture;
    return c;
}

const QImage* CsChatBubbleDelegate::thumbnail(Thumbnails& set, qint64 key, const QByteArray& bytes, const QModelIndex& index) const
{
    if (const QImage* cached = set.images.object(key))
        return cached;
    if (set.decoding.contains(key))
        return nullptr;
    set.decoding.insert(key);
    const double ratio = m_view ? m_view->devicePixelRatioF() : 1.0;
    auto* self = const_cast<CsChatBubbleDelegate*>(this);
    const quint64 generation = m_pictureGeneration;
    const QPersistentModelIndex row(index);
    auto waited = std::make_shared<bool>(false);
    const Future<std::optional<QImage>> decoded = decodeRasterPictureInWorker(bytes, chatThumbnailDecode(ratio), m_pictureWorker);
    decoded.onReady(self, [self, &set, key, generation, row, waited, decoded] {
        // Pictures forgotten meanwhile belong to another session.
        if (generation != self->m_pictureGeneration)
            return;
        set.decoding.remove(key);
        const std::optional<QImage> image = decoded.hasError() ? std::nullopt : decoded.result();
        set.images.insert(key, new QImage(image.value_or(QImage())));
        if (!*waited)
            return; // decoded at once: the caller reads it from the cache
        if (row.isValid())
            emit self->sizeHintChanged(row);
        if (self->m_view)
            self->m_view->viewport()->update();
    });
    *waited = true;
    return set.images.object(key);
}

QSize CsChatBubbleDelegate::contentSize(const Content& content, const QString& text, int maxWidth) const
{
    const int inner = std::max(1, maxWidth - 2 * kPadX);
    switch (content.kind) {
    case Content::picture: {
        const double ratio = m_view ? m_view->devicePixelRatioF() : 1.0;
        QSize logical = (QSizeF(content.image.size()) / ratio).toSize().expandedTo(QSize(1, 1));
        logical = logical.boundedTo(QSize(kChatThumbnailSide, kChatThumbnailSide));
        if (logical.width() > inner)
            logical = QSize(inner, std::max(1, logical.height() * inner / logical.width()));
        return logical;
    }
    case Content::placeholder:
        return kPlaceholder.boundedTo(QSize(inner, kPlaceholder.height()));
    case Content::failure: {
        QTextLayout layout(QStringLiteral("[") + failureLabel() + QStringLiteral("]"), textFont());
        return layoutText(layout, inner).toSize();
    }
    case Content::text:
        break;
    }
    QTextLayout layout(text, textFont());
    return layoutText(layout, inner).toSize();
}

CsChatBubbleDelegate::Geometry CsChatBubbleDelegate::geometry(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    Geometry g;
    const bool user = index.data(CsChatMessageModel::IsUserRole).toBool();
    const bool failed = index.data(CsChatMessageModel::FailedRole).toBool();
    const QRect row = option.rect.adjusted(0, kRowGap, 0, -kRowGap);
    const int available = row.width() - (failed ? kRetryIcon + kRetryGap : 0);
    const int limit = std::max(2 * kPadX + 1, std::min(maxBubbleWidth(), available));
    const QSize inner = contentSize(contentOf(index), index.data(CsChatMessageModel::TextRole).toString(), limit);
    const QSize outer(inner.width() + 2 * kPadX, inner.height() + 2 * kPadY);
    const bool rtl = option.direction == Qt::RightToLeft;
    // The user's own messages sit at the end of the reading direction, the others at its start.
    const bool atRight = user != rtl;
    const int x = atRight ? row.right() + 1 - outer.width() : row.left();
    g.bubble = QRect(QPoint(x, row.top()), outer);
    g.content = g.bubble.adjusted(kPadX, kPadY, -kPadX, -kPadY);
    if (failed) {
        const int rx = atRight ? g.bubble.left() - kRetryGap - kRetryIcon : g.bubble.right() + 1 + kRetryGap;
        g.retry = QRect(rx, g.bubble.center().y() - kRetryIcon / 2, kRetryIcon, kRetryIcon);
    }
    return g;
}

QSize CsChatBubbleDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem o = option;
    if (m_view)
        o.rect = QRect(0, 0, m_view->viewport()->width(), 0);
    const Geometry g = geometry(o, index);
    return QSize(o.rect.width(), g.bubble.height() + 2 * kRowGap);
}

double CsChatBubbleDelegate::entryProgress(int row) const
{
    const auto it = m_entryStart.find(row);
    if (it == m_entryStart.end())
        return 1.0;
    const Duration elapsed = Clock::instance().monotonicNow() - *it;
    const Duration duration = animationDuration(m_view, kEntry);
    if (duration <= Duration(0))
        return elapsed >= Duration(0) ? 1.0 : 0.0;
    const double t = std::clamp(double(elapsed.count()) / double(duration.count()), 0.0, 1.0);
    return motion::easeOut().valueForProgress(t);
}

void CsChatBubbleDelegate::rowsEntered(int first, int last)
{
    const Duration now = Clock::instance().monotonicNow();
    for (int row = first; row <= last; ++row) {
        const int position = row;
        const Duration delay = position < 8 ? kEntryStep * position : Duration(0);
        m_entryStart.insert(row, now + delay);
    }
    if (m_entryTick.isActive())
        return;
    m_entryTick = Clock::instance().periodic(std::chrono::milliseconds(16), this, [this] {
        const Duration now = Clock::instance().monotonicNow();
        const Duration duration = animationDuration(m_view, kEntry);
        for (auto it = m_entryStart.begin(); it != m_entryStart.end();) {
            if (now - *it >= duration)
                it = m_entryStart.erase(it);
            else
                ++it;
        }
        if (m_view)
            m_view->viewport()->update();
        if (m_entryStart.isEmpty())
            m_entryTick.cancel();
    });
}

void CsChatBubbleDelegate::forgetPictures()
{
    ++m_pictureGeneration;
    for (Thumbnails* set : { &m_thumbnails, &m_localThumbnails }) {
        set->images.clear();
        set->decoding.clear();
    }
}

void CsChatBubbleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const AppColors colors = AppColors::of(m_view);
    const Geometry g = geometry(option, index);
    const bool user = index.data(CsChatMessageModel::IsUserRole).toBool();
    const bool failed = index.data(CsChatMessageModel::FailedRole).toBool();
    const bool rtl = option.direction == Qt::RightToLeft;
    const double progress = entryProgress(index.row());

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setOpacity(progress);
    painter->translate(0, (1.0 - progress) * 0.1 * g.bubble.height());

    QPainterPath shape = bubblePath(QRectF(g.bubble).adjusted(0.5, 0.5, -0.5, -0.5), user != rtl);
    if (user && !failed) {
        painter->fillPath(shape, QColor::fromRgba(colors.accent));
    } else if (user) {
        painter->fillPath(shape, withAlpha(colors.danger, 0.12));
        painter->setPen(QPen(withAlpha(colors.danger, 0.40), 1));
        painter->drawPath(shape);
    } else {
        painter->fillPath(shape, QColor::fromRgba(colors.surface));
        painter->setPen(QPen(QColor::fromRgba(colors.border), 1));
        painter->drawPath(shape);
    }

    const Content content = contentOf(index);
    const QColor textColor = user && !failed ? QColor(Qt::white) : QColor::fromRgba(colors.textPrimary);
    switch (content.kind) {
    case Content::picture: {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(g.content), 10, 10);
        painter->setClipPath(clip);
        painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
        // Cover: the picture fills its box, cut at the longer side, centred.
        const QSizeF box = g.content.size();
        const QSizeF source = content.image.size();
        const double scale = std::max(box.width() / source.width(), box.height() / source.height());
        const QSizeF shown = source * scale;
        const QRectF target(QPointF(g.content.center()) - QPointF(shown.width() / 2, shown.height() / 2), shown);
        painter->drawImage(target, content.image);
        break;
    }
    case Content::placeholder: {
        painter->setPen(QPen(QColor::fromRgba(colors.textSecondary), 2));
        const QRect ring(g.content.center() - QPoint(10, 10), QSize(20, 20));
        const int angle = int((Clock::instance().monotonicNow().count() / 4) % 360);
        painter->drawArc(ring.adjusted(1, 1, -1, -1), -angle * 16, 270 * 16);
        break;
    }
    case Content::failure:
    case Content::text: {
        const QString text = content.kind == Content::failure ? QStringLiteral("[") + failureLabel() + QStringLiteral("]")
                                                              : index.data(CsChatMessageModel::TextRole).toString();
        QTextLayout layout(text, textFont());
        layoutText(layout, g.content.width());
        painter->setPen(content.kind == Content::failure ? QColor::fromRgba(colors.danger) : textColor);
        layout.draw(painter, g.content.topLeft());
        break;
    }
    }
    painter->setClipping(false);
    if (failed)
        paintIcon(*painter, g.retry, AppIcon::errorOutline, kRetryIcon, colors.danger);
    painter->restore();
}

bool CsChatBubbleDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() != QEvent::MouseButtonRelease)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    const Geometry g = geometry(option, index);
    const QPoint at = mouse->position().toPoint();
    if (!g.retry.isEmpty() && g.retry.adjusted(-4, -4, 4, 4).contains(at)) {
        emit retryRequested(index.row());
        return true;
    }
    const Content content = contentOf(index);
    if (content.kind == Content::picture && g.content.contains(at)) {
        emit pictureOpened(content.bytes);
        return true;
    }
    return false;
}

bool CsChatBubbleDelegate::helpEvent(
    QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index)
{
    const Geometry g = geometry(option, index);
    if (!g.retry.isEmpty() && g.retry.contains(event->pos())) {
        QToolTip::showText(event->globalPos(), AppLocalizations::of(view).csChatRetrySend(), view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}
