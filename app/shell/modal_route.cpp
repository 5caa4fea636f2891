#include "app/shell/modal_route.h"

#include "app/shell/dialog_keys.h"
#include "app/shell/navigator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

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
    m_focusWatch = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { keepFocusInside(now); });
}

// QObject drops the connection only after QWidget's destructor, which moves the focus away from
// the children it deletes: by then this is no longer a ModalRoute.
ModalRoute::~ModalRoute()
{
    disconnect(m_focusWatch);
}

bool ModalRoute::isTopmost() const
{
    const Navigator* navigator = qobject_cast<const Navigator*>(parentWidget());
    return navigator && navigator->topModal() == this;
}

void ModalRoute::keepFocusInside(QWidget* now)
{
    if (m_closed || !isVisible() || !isTopmost())
        return;
    // Only focus that fell to the pages beneath (or to nothing, when a focused control went
    // away) comes back; the app-wide banners above the navigator keep theirs.
    const QWidget* navigator = parentWidget();
    if (now && (now == this || isAncestorOf(now) || !navigator->isAncestorOf(now)))
        return;
    if (!now && !isActiveWindow())
        return;
    const QPointer<ModalRoute> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self || self->m_closed || !self->isVisible())
                return;
            const QWidget* focused = QApplication::focusWidget();
            if (focused && (focused == self || self->isAncestorOf(focused)))
                return;
            self->setFocus(Qt::OtherFocusReason);
        },
        Qt::QueuedConnection);
}

QList<QWidget*> ModalRoute::focusableControls() const
{
    QList<QWidget*> controls;
    // The focus chain of the window, limited to this route's shown controls that take Tab.
    for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
        if (isAncestorOf(w) && w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            controls << w;
    }
    return controls;
}

bool ModalRoute::focusNextPrevChild(bool next)
{
    const QList<QWidget*> controls = focusableControls();
    if (controls.isEmpty())
        return true; // Tab stays in the route, with nothing to move to
    const int at = int(controls.indexOf(QApplication::focusWidget()));
    int target = 0;
    if (at < 0)
        target = next ? 0 : int(controls.size()) - 1;
    else
        target = int((at + (next ? 1 : controls.size() - 1)) % controls.size());
    controls[target]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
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
        else if (QWidget* reject = findDialogAction(m_panel, DialogActionRole::reject))
            pressDialogControl(reject);
        return;
    }
    // Enter: the focused button (a plain button outside a QDialog does not press itself on
    // Enter), else the dialog's accept action. A control that acted on Enter took the key.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        QWidget* focused = QApplication::focusWidget();
        if (auto* button = qobject_cast<QAbstractButton*>(focused); button && isAncestorOf(button))
            pressDialogControl(button);
        else if (QWidget* accept = findDialogAction(m_panel, DialogActionRole::accept))
            pressDialogControl(accept);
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
