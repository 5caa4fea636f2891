#include "app/support/screens/notice_list_view.h"

#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/theme_scope.h"
#include "app/support/announcement_list_model.h"
#include "app/support/screens/notice_card_delegate.h"
#include "app/support/screens/rich_content_view.h"

#include <QMouseEvent>
#include <QScrollBar>

NoticeListView::NoticeListView(AnnouncementListModel* model, NoticeImageLoader* images, QWidget* parent)
    : QListView(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("announcement_list"));
    setModel(model);
    m_delegate = new NoticeCardDelegate(images, this);
    setItemDelegate(m_delegate);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(false);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(24);

    m_delegate->onPainted = [this](const QModelIndex& index) { noteDisplayed(index); };
    m_delegate->onDocumentReplaced = [this](int row) {
        if (row == m_readerRow)
            placeReader();
    };
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, [this] {
        // Colours are part of a document: the shown ones are built again as they are painted.
        m_delegate->dropDocuments();
        placeReader();
        viewport()->update();
    });
}

NoticeListView::~NoticeListView()
{
    // The reader goes before the document it shows.
    delete m_reader;
    m_reader = nullptr;
    for (TimerHandle& timer : m_seenTimers)
        timer.cancel();
}

int NoticeListView::rowOfKey(const QString& key) const
{
    for (int row = 0; row < m_model->rowCount(); ++row) {
        if (m_model->index(row).data(AnnouncementListModel::KeyRole).toString() == key)
            return row;
    }
    return -1;
}

QRect NoticeListView::rowRect(int row) const
{
    return visualRect(m_model->index(row));
}

void NoticeListView::setLook(bool compact, int sideInset, int bottomPadding)
{
    m_delegate->setLook(compact, sideInset, bottomPadding);
    scheduleDelayedItemsLayout();
}

void NoticeListView::paintEvent(QPaintEvent* event)
{
    prepareShownRows();
    QListView::paintEvent(event);
}

void NoticeListView::prepareShownRows()
{
    if (m_preparing || !m_model->rowCount())
        return;
    m_preparing = true;
    // A row laid out for the first time may be taller or shorter than its estimate, which
    // brings other rows into view: a few rounds settle it.
    for (int round = 0; round < 4; ++round) {
        bool changed = false;
        const QModelIndex first = indexAt(QPoint(1, 0));
        for (int row = first.isValid() ? first.row() : 0; row < m_model->rowCount(); ++row) {
            const QModelIndex index = m_model->index(row);
            const QRect rect = visualRect(index);
            if (rect.top() >= viewport()->height())
                break;
            if (m_delegate->prepare(index, rect.height()))
                changed = true;
        }
        if (!changed)
            break;
        doItemsLayout();
    }
    m_preparing = false;
    placeReader();
}

NoticeTextBrowser* NoticeListView::showReader(int row)
{
    const std::shared_ptr<NoticeDocument> document
        = row >= 0 && row < m_model->rowCount() ? m_delegate->document(m_model->index(row)) : nullptr;
    if (!document) {
        releaseReader();
        return nullptr;
    }
    if (!m_reader) {
        m_reader = new NoticeTextBrowser(viewport());
        m_reader->setObjectName(QStringLiteral("announcement_notice_reader"));
        m_reader->setFont(appFont(16));
    }
    const int previous = m_readerRow;
    m_readerRow = row;
    m_readerDocument = document;
    m_reader->showDocument(document.get(), m_delegate->bodyTextColor());
    m_delegate->setBodyDrawnElsewhere(row);
    placeReader();
    if (previous >= 0 && previous != row)
        viewport()->update(rowRect(previous));
    return m_reader;
}

void NoticeListView::placeReader()
{
    if (!m_reader || m_readerRow < 0)
        return;
    if (m_readerRow >= m_model->rowCount()) {
        releaseReader();
        return;
    }
    const QModelIndex index = m_model->index(m_readerRow);
    // A document built anew (the colours changed, or it was pushed out) takes the old one's place.
    if (const std::shared_ptr<NoticeDocument> current = m_delegate->document(index); current && current != m_readerDocument) {
        m_readerDocument = current;
        m_reader->showDocument(current.get(), m_delegate->bodyTextColor());
    }
    const QRect rect = rowRect(m_readerRow);
    const QRect body = rect.isValid() ? m_delegate->parts(rect, index).body : QRect();
    if (body.isEmpty() || !body.intersects(viewport()->rect())) {
        m_reader->hide();
        return;
    }
    m_reader->setGeometry(body);
    m_reader->show();
}

void NoticeListView::releaseReader()
{
    if (m_reader) {
        m_reader->hide();
        m_reader->showDocument(nullptr, 0);
    }
    if (m_readerRow >= 0 && m_readerRow < m_model->rowCount())
        viewport()->update(rowRect(m_readerRow));
    m_readerDocument.reset();
    m_readerRow = -1;
    m_delegate->setBodyDrawnElsewhere(-1);
}

bool NoticeListView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::MouseMove) {
        const auto* move = static_cast<QMouseEvent*>(event);
        // A selection being made or kept in the reader stays where it is.
        const bool holding
            = m_reader && m_reader->isVisible() && (move->buttons() != Qt::NoButton || m_reader->textCursor().hasSelection());
        const QModelIndex index = indexAt(move->position().toPoint());
        if (!holding && index.isValid() && index.row() != m_readerRow
            && m_delegate->parts(visualRect(index), index).body.contains(move->position().toPoint()))
            showReader(index.row());
    }
    return QListView::viewportEvent(event);
}

void NoticeListView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QListView::currentChanged(current, previous);
    if (current.isValid())
        showReader(current.row());
}

void NoticeListView::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    placeReader();
}

void NoticeListView::updateGeometries()
{
    QListView::updateGeometries();
    placeReader();
}

void NoticeListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    QListView::dataChanged(topLeft, bottomRight, roles);
    // The badge takes room from the title, so a seen mark may change a card's height; and a
    // card's shadow reaches into its neighbours' rows.
    if (roles.isEmpty() || roles.contains(AnnouncementListModel::NewRole))
        scheduleDelayedItemsLayout();
    viewport()->update();
}

void NoticeListView::reset()
{
    if (!m_delegate) {
        QListView::reset();
        return;
    }
    releaseReader();
    m_delegate->reset();
    for (TimerHandle& timer : m_seenTimers)
        timer.cancel();
    m_seenTimers.clear();
    QListView::reset();
}

bool NoticeListView::isShown(int row) const
{
    return isVisible() && !viewport()->visibleRegion().isEmpty() && rowRect(row).intersects(viewport()->rect());
}

void NoticeListView::noteDisplayed(const QModelIndex& index)
{
    if (!index.data(AnnouncementListModel::NewRole).toBool())
        return;
    const qint64 id = index.data(AnnouncementListModel::IdRole).toLongLong();
    if (m_seenTimers.value(id).isActive())
        return;
    // Painted means displayed; the mark waits until the card has stayed in view.
    m_seenTimers.insert(id, Clock::instance().singleShot(kSeenAfter, this, [this, id] {
        for (int row = 0; row < m_model->rowCount(); ++row) {
            const QModelIndex at = m_model->index(row);
            if (at.data(AnnouncementListModel::IdRole).toLongLong() != id)
                continue;
            if (at.data(AnnouncementListModel::NewRole).toBool() && isShown(row))
                m_model->markSeen(id);
            break;
        }
    }));
}

void NoticeListView::hideEvent(QHideEvent* event)
{
    QListView::hideEvent(event);
    for (TimerHandle& timer : m_seenTimers)
        timer.cancel();
    m_seenTimers.clear();
}
