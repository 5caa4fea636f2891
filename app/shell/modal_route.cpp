#include "app/shell/modal_route.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

ModalRoute::ModalRoute(QWidget* panel, QRgb barrierColor, bool barrierDismissible, Placement placement, QWidget* parent)
    : QWidget(parent)
    , m_panel(panel)
    , m_barrier(barrierColor)
    , m_dismissible(barrierDismissible)
    , m_placement(std::move(placement))
{
    if (!m_placement)
        m_placement = centered();
    setObjectName(QStringLiteral("modal_barrier"));
    setAttribute(Qt::WA_NoSystemBackground);
    m_panel->setParent(this);
    m_panel->show();
    // A panel whose content grows (a message shown) is placed again, so it never clips it.
    m_panel->installEventFilter(this);
}

bool ModalRoute::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_panel && event->type() == QEvent::LayoutRequest && !rect().isEmpty()) {
        // Once the panel's layout has settled; only a change moves it, so placing it again
        // never asks for yet another placement.
        QMetaObject::invokeMethod(
            this,
            [this] {
                const QRect wanted = m_placement(rect(), m_panel);
                if (wanted != m_panel->geometry())
                    m_panel->setGeometry(wanted);
            },
            Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void ModalRoute::close(const QVariant& result)
{
    if (m_closed)
        return;
    m_closed = true;
    emit closed(result);
}

ModalRoute::Placement ModalRoute::centered(int horizontalInset, int verticalInset)
{
    return [horizontalInset, verticalInset](const QRect& area, QWidget* panel) {
        const QRect room = area.adjusted(horizontalInset, verticalInset, -horizontalInset, -verticalInset);
        QSize size = panel->sizeHint().expandedTo(panel->minimumSize());
        size = size.boundedTo(room.size()).boundedTo(panel->maximumSize());
        if (panel->hasHeightForWidth())
            size.setHeight(qMin(room.height(), panel->heightForWidth(size.width())));
        QRect r(QPoint(0, 0), size);
        r.moveCenter(area.center());
        return r;
    };
}

void ModalRoute::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_panel->setGeometry(m_placement(rect(), m_panel));
}

void ModalRoute::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(m_barrier));
}

void ModalRoute::mousePressEvent(QMouseEvent* event)
{
    // The barrier takes every tap; outside the panel it dismisses when allowed.
    event->accept();
    if (m_dismissible && !m_panel->geometry().contains(event->position().toPoint()))
        close();
}

void ModalRoute::keyPressEvent(QKeyEvent* event)
{
    // Escape is the desktop's back action: it dismisses exactly when a tap outside would, and
    // never reaches the pages below.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        if (m_dismissible)
            close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ModalRoute::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Keys must reach the route, not a field on the page beneath it.
    QWidget* focused = QApplication::focusWidget();
    if (!focused || (focused != this && !isAncestorOf(focused)))
        setFocus(Qt::OtherFocusReason);
}
