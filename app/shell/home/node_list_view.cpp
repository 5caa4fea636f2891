#include "app/shell/home/node_list_view.h"

#include "app/shell/home/retire_widget.h"

#include <QResizeEvent>
#include <QScrollBar>

namespace {
// List insets: 8 left and right, 4 top and bottom; grid tiles at most 430 wide, 8 apart.
constexpr int kSideInset = 8;
constexpr int kTopInset = 4;
constexpr int kTileMaxWidth = 430;
constexpr int kColumnGap = 8;
constexpr int kGridRowGap = 4;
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
    verticalScrollBar()->setSingleStep(24);
    updateScrollRange();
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

NodeListItem* NodeListView::makeRow(int index)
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
    item->show();
    return item;
}

void NodeListView::placeRows()
{
    const int cols = columns();
    const int pitch = rowPitch();
    const int top = verticalScrollBar()->value();
    const int firstLine = std::max(0, (top - kTopInset) / pitch);
    const int lastLine = (top + viewport()->height() - kTopInset) / pitch;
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
        NodeListItem* row = m_rows.value(i);
        if (!row) {
            row = makeRow(i);
            m_rows.insert(i, row);
        }
        const int line = i / cols;
        const int column = i % cols;
        int x = kSideInset + column * (tileWidth + kColumnGap);
        if (isRightToLeft())
            x = viewport()->width() - x - tileWidth;
        const int height = m_setup.grid ? rowHeight() : pitch;
        row->setGeometry(x, kTopInset + line * pitch - top, tileWidth, height);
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
    if (m_pendingScroll && event->size().height() > 0) {
        verticalScrollBar()->setValue(*m_pendingScroll);
        m_pendingScroll.reset();
    }
    placeRows();
}

void NodeListView::scrollContentsBy(int, int)
{
    placeRows();
}

bool NodeListView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::Show)
        placeRows();
    return QAbstractScrollArea::viewportEvent(event);
}
