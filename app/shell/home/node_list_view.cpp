#include "app/shell/home/node_list_view.h"

#include "app/shell/home/retire_widget.h"
#include "app/shell/theme/theme_scope.h"

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>

namespace {
// List insets: 8 left and right, 4 top and bottom; grid tiles at most 430 wide, 8 apart.
constexpr int kSideInset = 8;
constexpr int kTopInset = 4;
constexpr int kTileMaxWidth = 430;
constexpr int kColumnGap = 8;
constexpr int kGridRowGap = 4;
// Lines of rows made ahead on each side of the view. A row shown within the view repaints
// everything under it, the page below the picker included; one shown outside costs no paint,
// so a scroll step of a few lines finds its rows ready.
constexpr int kSpareLines = 4;

// Fills its background with the list's fill first, so that repainting it stops at the bar
// instead of reaching everything under the list.
class FilledScrollBar : public QScrollBar {
public:
    explicit FilledScrollBar(std::function<QRgb()> fill)
        : QScrollBar(Qt::Vertical)
        , m_fill(std::move(fill))
    {
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        if (testAttribute(Qt::WA_OpaquePaintEvent)) {
            QPainter painter(this);
            painter.fillRect(event->rect(), QColor::fromRgba(m_fill()));
        }
        QScrollBar::paintEvent(event);
    }

private:
    std::function<QRgb()> m_fill;
};
} // namespace

NodeListView::NodeListView(QList<ServerNode> nodes, Setup setup, QWidget* parent)
    : QAbstractScrollArea(parent)
    , m_nodes(std::move(nodes))
    , m_setup(std::move(setup))
{
    setObjectName(QStringLiteral("node_list"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setVerticalScrollBar(new FilledScrollBar([this] { return m_setup.background ? m_setup.background(AppColors::of(this)) : 0; }));
    verticalScrollBar()->setSingleStep(24);
    updateOpacity();
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, [this] {
        updateOpacity();
        viewport()->update();
    });
    updateScrollRange();
}

void NodeListView::updateOpacity()
{
    // Only an opaque viewport lets Qt move its pixels on a scroll step, and an opaque list
    // keeps the repaints of its scroll bar from reaching the page under the picker.
    const bool opaque = m_setup.background && qAlpha(m_setup.background(AppColors::of(this))) == 255;
    setAttribute(Qt::WA_OpaquePaintEvent, opaque);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, opaque);
    verticalScrollBar()->setAttribute(Qt::WA_OpaquePaintEvent, opaque);
}

void NodeListView::updateCorners()
{
    m_corners = QRegion();
    const int r = m_setup.bottomCornerRadius;
    if (r <= 0 || width() < 2 * r || height() < r) {
        clearMask();
        return;
    }
    const QRect leftBox(0, height() - r, r, r);
    const QRect rightBox(width() - r, height() - r, r, r);
    m_corners += QRegion(leftBox) - QRegion(QRect(0, height() - 2 * r, 2 * r, 2 * r), QRegion::Ellipse);
    m_corners += QRegion(rightBox) - QRegion(QRect(width() - 2 * r, height() - 2 * r, 2 * r, 2 * r), QRegion::Ellipse);
    setMask(QRegion(rect()) - m_corners);
}

bool NodeListView::event(QEvent* event)
{
    if (event->type() == QEvent::Paint && testAttribute(Qt::WA_OpaquePaintEvent)) {
        QPainter painter(this);
        painter.fillRect(static_cast<QPaintEvent*>(event)->rect(), QColor::fromRgba(m_setup.background(AppColors::of(this))));
    }
    return QAbstractScrollArea::event(event);
}

void NodeListView::paintEvent(QPaintEvent* event)
{
    // A see-through fill is left to the panel: laid over it, it would darken the list.
    if (!viewport()->testAttribute(Qt::WA_OpaquePaintEvent))
        return;
    QPainter painter(viewport());
    painter.fillRect(event->rect(), QColor::fromRgba(m_setup.background(AppColors::of(this))));
}

int NodeListView::columns() const
{
    if (!m_setup.grid)
        return 1;
    const int room = viewport()->width() - 2 * kSideInset;
    return std::max(1, (room + kColumnGap + kTileMaxWidth - 1) / (kTileMaxWidth + kColumnGap));
}

int NodeListView::rowPitch() const
{
    if (m_setup.grid)
        return rowHeight() + kGridRowGap;
    return rowHeight() + (m_setup.narrowWindow ? 2 : 4);
}

void NodeListView::updateScrollRange()
{
    const int lines = (count() + columns() - 1) / columns();
    const int content = 2 * kTopInset + lines * rowPitch();
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
}

QList<NodeListItem*> NodeListView::visibleRows() const
{
    QList<int> keys = m_rows.keys();
    std::sort(keys.begin(), keys.end());
    QList<NodeListItem*> rows;
    for (int k : keys)
        rows.append(m_rows.value(k));
    return rows;
}

NodeListItem* NodeListView::makeRow(int index, const QRect& place)
{
    NodeListItem::Row row { m_nodes.at(index) };
    row.selectedNode = m_setup.selectedNode;
    row.onSelect = m_setup.onSelect;
    row.onToggleFavorite = m_setup.onToggleFavorite;
    row.favoriteNames = m_setup.favoriteNames;
    row.dense = m_setup.grid;
    row.spaced = !m_setup.grid;
    row.narrowWindow = m_setup.narrowWindow;
    row.trafficRate = m_setup.trafficRate;
    row.latencyFactor = m_setup.latencyFactor;
    auto* item = new NodeListItem(std::move(row), viewport());
    item->setObjectName(QStringLiteral("node_card_") + QString::number(index + 1));
    // Placed before it shows: shown at a default place, it would repaint that place first.
    item->setGeometry(place);
    item->show();
    return item;
}

void NodeListView::placeRows()
{
    const int cols = columns();
    const int pitch = rowPitch();
    const int top = verticalScrollBar()->value();
    const int firstLine = std::max(0, (top - kTopInset) / pitch - kSpareLines);
    const int lastLine = (top + viewport()->height() - kTopInset) / pitch + kSpareLines;
    const int first = firstLine * cols;
    const int last = std::min(count() - 1, (lastLine + 1) * cols - 1);

    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (it.key() < first || it.key() > last) {
            retireWidget(it.value());
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
    const int room = viewport()->width() - 2 * kSideInset;
    const int tileWidth = cols == 1 ? room : std::min(kTileMaxWidth, (room - (cols - 1) * kColumnGap) / cols);
    for (int i = first; i <= last; ++i) {
        const int line = i / cols;
        const int column = i % cols;
        int x = kSideInset + column * (tileWidth + kColumnGap);
        if (isRightToLeft())
            x = viewport()->width() - x - tileWidth;
        const int height = m_setup.grid ? rowHeight() : pitch;
        const QRect place(x, kTopInset + line * pitch - top, tileWidth, height);
        if (NodeListItem* row = m_rows.value(i)) {
            if (row->geometry() != place)
                row->setGeometry(place);
        } else {
            m_rows.insert(i, makeRow(i, place));
        }
    }
}

void NodeListView::restoreScrollPosition(int position)
{
    m_pendingScroll = position;
    if (viewport()->height() > 0 && verticalScrollBar()->maximum() >= position) {
        verticalScrollBar()->setValue(position);
        m_pendingScroll.reset();
    }
}

void NodeListView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRange();
    updateCorners();
    if (m_pendingScroll && event->size().height() > 0) {
        verticalScrollBar()->setValue(*m_pendingScroll);
        m_pendingScroll.reset();
    }
    placeRows();
}

void NodeListView::scrollContentsBy(int dx, int dy)
{
    QWidget* view = viewport();
    if (dx != 0 || !view->isVisible()) {
        placeRows();
        return;
    }
    // The rows in view move with their pixels; only the strip that comes into view is painted.
    view->scroll(0, dy);
    const QRegion corners = m_corners.translated(-view->pos()) & view->rect();
    if (!corners.isEmpty()) {
        // The move carried the panel's corner pixels (outside the mask) along: paint over them
        // where they landed, and let the panel draw its corners again.
        view->update(corners.translated(0, dy));
        if (parentWidget())
            parentWidget()->update(m_corners.translated(pos()));
    }
    placeRows();
}

bool NodeListView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::Show)
        placeRows();
    return QAbstractScrollArea::viewportEvent(event);
}
