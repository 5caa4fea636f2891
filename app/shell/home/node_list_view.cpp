#include "app/shell/home/node_list_view.h"

#include "app/shell/home/node_list_delegate.h"
#include "app/shell/theme/theme_scope.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>

namespace {
// Grid tiles at most 430 wide, 8 apart.
constexpr int kTileMaxWidth = 430;
constexpr int kColumnGap = 8;
constexpr int kSideInset = NodeListDelegate::kSideInset;
constexpr int kTopInset = NodeListDelegate::kTopInset;
constexpr int kGridRowGap = NodeListDelegate::kGridRowGap;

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

NodeListModel::Setup modelSetup(const NodeListView::Setup& setup)
{
    NodeListModel::Setup m;
    m.selectedNode = setup.selectedNode;
    m.favoriteNames = setup.favoriteNames;
    m.trafficRate = setup.trafficRate;
    m.latencyFactor = setup.latencyFactor;
    return m;
}
} // namespace

NodeListView::NodeListView(QList<ServerNode> nodes, Setup setup, QWidget* parent)
    : QListView(parent)
    , m_setup(std::move(setup))
    , m_model(new NodeListModel(std::move(nodes), modelSetup(m_setup), this))
    , m_delegate(new NodeListDelegate({ m_setup.grid, !m_setup.grid, m_setup.narrowWindow }, this))
{
    setObjectName(QStringLiteral("node_list"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(true);
    setMouseTracking(true);
    if (m_setup.grid) {
        setFlow(QListView::LeftToRight);
        setWrapping(true);
        setResizeMode(QListView::Adjust);
    }
    viewport()->setAttribute(Qt::WA_Hover);
    viewport()->setCursor(Qt::PointingHandCursor);
    viewport()->setAutoFillBackground(false);
    setVerticalScrollBar(new FilledScrollBar([this] { return fill(); }));
    setItemDelegate(m_delegate);
    m_delegate->setTileWidth(tileWidth());
    setModel(m_model);
    updateOpacity();
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, [this] {
        updateOpacity();
        viewport()->update();
    });
}

QRgb NodeListView::fill() const
{
    return m_setup.background ? m_setup.background(AppColors::of(this)) : 0;
}

void NodeListView::updateOpacity()
{
    // Only an opaque viewport lets Qt move its pixels on a scroll step, and an opaque list
    // keeps the repaints of its scroll bar from reaching the page under the picker.
    const bool opaque = m_setup.background && qAlpha(fill()) == 255;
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
        painter.fillRect(static_cast<QPaintEvent*>(event)->rect(), QColor::fromRgba(fill()));
    }
    return QListView::event(event);
}

void NodeListView::paintEvent(QPaintEvent* event)
{
    // A see-through fill is left to the panel: laid over it, it would darken the list.
    if (viewport()->testAttribute(Qt::WA_OpaquePaintEvent)) {
        QPainter painter(viewport());
        painter.fillRect(event->rect(), QColor::fromRgba(fill()));
    }
    QListView::paintEvent(event);
}

int NodeListView::gridWidth() const
{
    // The tiles wrap within the width the view lays them out in, which leaves room for the
    // scroll bar while it is hidden.
    if (verticalScrollBar()->isVisible())
        return viewport()->width();
    return maximumViewportSize().width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
}

int NodeListView::columns() const
{
    if (!m_setup.grid)
        return 1;
    const int room = gridWidth() - 2 * kSideInset;
    return std::max(1, (room + kColumnGap + kTileMaxWidth - 1) / (kTileMaxWidth + kColumnGap));
}

int NodeListView::tileWidth() const
{
    const int cols = columns();
    if (cols == 1)
        return std::max(1, viewport()->width() - 2 * kSideInset);
    const int room = gridWidth() - 2 * kSideInset;
    return std::max(1, std::min(kTileMaxWidth, (room - (cols - 1) * kColumnGap) / cols));
}

int NodeListView::rowPitch() const
{
    if (m_setup.grid)
        return m_delegate->rowHeight() + kGridRowGap;
    return m_delegate->rowHeight() + m_delegate->gapBelow();
}

QRect NodeListView::rowRect(int row) const
{
    return rowParts(row).box;
}

NodeListDelegate::Parts NodeListView::rowParts(int row) const
{
    const QModelIndex index = m_model->index(row);
    if (!index.isValid())
        return {};
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    return m_delegate->partsFor(option, index);
}

QRect NodeListView::starRect(int row) const
{
    return rowParts(row).star;
}

void NodeListView::updateGeometries()
{
    QListView::updateGeometries();
    // Room below the last row for the bottom inset and its gap, as above the first.
    QScrollBar* bar = verticalScrollBar();
    const int content = contentsSize().height() + 2 * kTopInset;
    bar->setPageStep(viewport()->height());
    bar->setSingleStep(24); // the view would step by a whole row

    bar->setRange(0, std::max(0, content - viewport()->height()));
}

void NodeListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    // A change of what a row shows keeps its size: repaint it without laying out every row.
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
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
    QListView::resizeEvent(event);
    const int tile = tileWidth();
    if (tile != m_delegate->tileWidth()) {
        m_delegate->setTileWidth(tile);
        if (m_setup.grid)
            doItemsLayout(); // the tiles take the new width now, not after the view's own delay
    }
    updateCorners();
    if (m_pendingScroll && event->size().height() > 0) {
        executeDelayedItemsLayout();
        verticalScrollBar()->setValue(*m_pendingScroll);
        m_pendingScroll.reset();
    }
}

void NodeListView::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    QWidget* view = viewport();
    if (dx != 0 || dy == 0 || !view->isVisible())
        return;
    const QRegion corners = m_corners.translated(-view->pos()) & view->rect();
    if (!corners.isEmpty()) {
        // The move carried the panel's corner pixels (outside the mask) along: paint over them
        // where they landed, and let the panel draw its corners again.
        view->update(corners.translated(0, dy));
        if (parentWidget())
            parentWidget()->update(m_corners.translated(pos()));
    }
}

bool NodeListView::onStar(const QModelIndex& index, const QPoint& point) const
{
    return index.isValid() && starRect(index.row()).contains(point);
}

void NodeListView::setPressed(const QModelIndex& index, bool star)
{
    if (m_pressed.isValid())
        viewport()->update(visualRect(m_pressed));
    m_pressed = index;
    m_pressedOnStar = star;
    m_delegate->setPressed(m_pressed, star);
    if (index.isValid())
        viewport()->update(visualRect(index));
}

void NodeListView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QListView::mousePressEvent(event);
        return;
    }
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    if (index.isValid() && rowRect(index.row()).contains(at)) {
        if (!onStar(index, at)) {
            // Current without scrolling to it: a row cut off at an edge does not jump under the
            // pointer before the release chooses it.
            setAutoScroll(false);
            setCurrentIndex(index);
            setAutoScroll(true);
            setFocus(Qt::MouseFocusReason);
        }
        setPressed(index, onStar(index, at));
    }
    event->accept();
}

void NodeListView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    setStarHover(onStar(index, at) ? index : QModelIndex());
    // A press is the row's own: no drag selection follows it.
    if (event->buttons() == Qt::NoButton)
        QListView::mouseMoveEvent(event);
}

void NodeListView::setStarHover(const QModelIndex& index)
{
    if (index == m_starHover)
        return;
    if (m_starHover.isValid())
        viewport()->update(visualRect(m_starHover));
    m_starHover = index;
    m_delegate->setStarHover(m_starHover);
    if (index.isValid())
        viewport()->update(visualRect(index));
}

void NodeListView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QListView::mouseReleaseEvent(event);
        return;
    }
    const QPersistentModelIndex pressed = m_pressed;
    const bool star = m_pressedOnStar;
    setPressed({}, false);
    event->accept();
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    if (!pressed.isValid() || index != pressed || !rowRect(index.row()).contains(at))
        return;
    if (star) {
        if (onStar(index, at) && m_setup.onToggleFavorite)
            m_setup.onToggleFavorite(m_model->node(index.row()).name());
        return;
    }
    choose(index);
}

void NodeListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A second press is a press like the first.
    mousePressEvent(event);
}

void NodeListView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        if (currentIndex().isValid()) {
            choose(currentIndex());
            return;
        }
    }
    QListView::keyPressEvent(event);
}

void NodeListView::choose(const QModelIndex& index)
{
    // The handler may rebuild the picker and retire this list: act on a copy of the node.
    if (m_setup.onSelect)
        m_setup.onSelect(ServerNode(m_model->node(index.row())));
}

bool NodeListView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::Leave || event->type() == QEvent::HoverLeave)
        setStarHover({});
    return QListView::viewportEvent(event);
}
