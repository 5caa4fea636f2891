#include "app/startup/widgets/caption_buttons.h"

#include "app/platform/window_manager.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>

CaptionButton::CaptionButton(Kind kind, QWidget* parent)
    : QAbstractButton(parent)
    , m_kind(kind)
{
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

void CaptionButton::setMaximized(bool maximized)
{
    m_maximized = maximized;
    update();
}

void CaptionButton::enterEvent(QEnterEvent* event)
{
    m_hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void CaptionButton::leaveEvent(QEvent* event)
{
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void CaptionButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor glyph = palette().color(QPalette::WindowText);
    if (m_hover) {
        if (m_kind == Kind::close) {
            p.fillRect(rect(), CaptionButtons::kCloseHover);
            glyph = Qt::white;
        } else {
            QColor wash = glyph;
            wash.setAlphaF(0.10);
            p.fillRect(rect(), wash);
        }
    }
    QPen pen(glyph, 1.0);
    p.setPen(pen);
    const QPointF c = QRectF(rect()).center();
    const qreal s = 5;
    switch (m_kind) {
    case Kind::minimize:
        p.drawLine(QPointF(c.x() - s, c.y()), QPointF(c.x() + s, c.y()));
        break;
    case Kind::maximize:
        if (m_maximized) {
            p.drawRect(QRectF(c.x() - s, c.y() - s + 2, 2 * s - 2, 2 * s - 2));
            p.drawPolyline(
                QPolygonF({ QPointF(c.x() - s + 2, c.y() - s), QPointF(c.x() + s, c.y() - s), QPointF(c.x() + s, c.y() + s - 2) }));
        } else {
            p.drawRect(QRectF(c.x() - s, c.y() - s, 2 * s, 2 * s));
        }
        break;
    case Kind::close:
        p.drawLine(QPointF(c.x() - s, c.y() - s), QPointF(c.x() + s, c.y() + s));
        p.drawLine(QPointF(c.x() + s, c.y() - s), QPointF(c.x() - s, c.y() + s));
        break;
    }
}

CaptionButtons::CaptionButtons(WindowManager* windowManager, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* minimize = new CaptionButton(CaptionButton::Kind::minimize, this);
    minimize->setObjectName(QStringLiteral("caption_minimize"));
    m_maximize = new CaptionButton(CaptionButton::Kind::maximize, this);
    m_maximize->setObjectName(QStringLiteral("caption_maximize"));
    auto* close = new CaptionButton(CaptionButton::Kind::close, this);
    close->setObjectName(QStringLiteral("caption_close"));
    layout->addWidget(minimize);
    layout->addWidget(m_maximize);
    layout->addWidget(close);

    if (!windowManager)
        return;
    connect(minimize, &QAbstractButton::clicked, windowManager, [windowManager] { windowManager->minimize(); });
    connect(m_maximize, &QAbstractButton::clicked, windowManager, [windowManager] {
        if (windowManager->isMaximized())
            windowManager->unmaximize();
        else
            windowManager->maximize();
    });
    // A close request: with close prevention on (always, once the app runs) it hides to the tray.
    connect(close, &QAbstractButton::clicked, windowManager, [windowManager] { windowManager->requestClose(); });
    connect(windowManager, &WindowManager::windowEvent, this,
        [this, windowManager](WindowManager::Event) { m_maximize->setMaximized(windowManager->isMaximized()); });
}
