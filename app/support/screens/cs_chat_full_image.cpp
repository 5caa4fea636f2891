#include "app/support/screens/cs_chat_full_image.h"

#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/support/chat_image_sizes.h"
#include "app/support/screens/chat_image_codec.h"

#include <QGestureEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPinchGesture>
#include <QScreen>
#include <QWheelEvent>

#include <algorithm>

namespace {

struct Decoded {
    QByteArray bytes; // keeps the bytes object (and so its identity) alive
    QSize display;
    Future<QImage> image;
};

QList<Decoded>& decodedPictures()
{
    static QList<Decoded> kept;
    return kept;
}

} // namespace

Future<QImage> CsChatFullImage::decodedFor(const QByteArray& bytes, QSize displaySize, WorkerExecutor* worker)
{
    QList<Decoded>& kept = decodedPictures();
    for (const Decoded& d : kept) {
        // The same bytes object, not merely equal bytes.
        if (d.bytes.constData() == bytes.constData() && d.bytes.size() == bytes.size() && d.display == displaySize)
            return d.image;
    }
    const Future<std::optional<QImage>> decoded = decodeRasterPictureInWorker(bytes, chatFullImageDecode(displaySize), worker);
    Completer<QImage> image;
    decoded.onReady([decoded, image]() mutable { image.complete(decoded.hasError() ? QImage() : decoded.result().value_or(QImage())); });
    kept.prepend({ bytes, displaySize, image.future() });
    while (kept.size() > 3)
        kept.removeLast();
    return image.future();
}

QSize CsChatFullImage::displayPhysicalSize(const QWidget* widget)
{
    if (const QScreen* screen = widget ? widget->screen() : nullptr) {
        const QSize physical = screen->size() * screen->devicePixelRatio();
        if (physical.width() > 0 && physical.height() > 0)
            return physical;
    }
    return widget ? widget->size() * widget->devicePixelRatioF() : QSize();
}

CsChatFullImage::CsChatFullImage(QByteArray bytes, QSize displaySize, WorkerExecutor* worker, QWidget* parent)
    : QWidget(parent)
    , m_bytes(std::move(bytes))
{
    const Future<QImage> decoded = decodedFor(m_bytes, displaySize, worker);
    decoded.onReady(this, [this, decoded] {
        m_image = decoded.result();
        update();
    });
    setObjectName(QStringLiteral("cs_chat_full_image"));
    setAttribute(Qt::WA_AcceptTouchEvents);
    grabGesture(Qt::PinchGesture);
    setCursor(Qt::OpenHandCursor);
}

void CsChatFullImage::open(QWidget* page, const QByteArray& bytes, WorkerExecutor* worker)
{
    Navigator* navigator = Navigator::of(page);
    if (!navigator)
        return;
    auto* view = new CsChatFullImage(bytes, displayPhysicalSize(page), worker);
    auto* route = new ModalRoute(view, kBackdrop, true, [](const QRect& area, QWidget*) { return area; });
    QObject::connect(view, &CsChatFullImage::closeRequested, route, [route] { route->close(); });
    navigator->pushModal(route);
}

void CsChatFullImage::paintEvent(QPaintEvent*)
{
    if (m_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // Contain: the whole picture in the space, centred, then the zoom and the pan.
    const QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio) * m_zoom;
    const QPointF centre = QRectF(rect()).center() + m_pan;
    painter.drawImage(QRectF(centre - QPointF(fitted.width() / 2, fitted.height() / 2), fitted), m_image);
}

void CsChatFullImage::zoomBy(double factor)
{
    m_zoom = std::clamp(m_zoom * factor, kMinZoom, kMaxZoom);
    update();
}

void CsChatFullImage::wheelEvent(QWheelEvent* event)
{
    const double steps = event->angleDelta().y() / 120.0;
    if (steps != 0)
        zoomBy(std::pow(1.15, steps));
    event->accept();
}

void CsChatFullImage::mousePressEvent(QMouseEvent* event)
{
    m_pressAt = event->position();
    m_panAtPress = m_pan;
    m_dragged = false;
}

void CsChatFullImage::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    const QPointF moved = event->position() - m_pressAt;
    if (moved.manhattanLength() > 4)
        m_dragged = true;
    m_pan = m_panAtPress + moved;
    update();
}

void CsChatFullImage::mouseReleaseEvent(QMouseEvent*)
{
    // A tap closes; a drag only moves the picture.
    if (!m_dragged)
        emit closeRequested();
}

bool CsChatFullImage::event(QEvent* event)
{
    if (event->type() == QEvent::Gesture) {
        if (auto* pinch = static_cast<QPinchGesture*>(static_cast<QGestureEvent*>(event)->gesture(Qt::PinchGesture))) {
            zoomBy(pinch->scaleFactor());
            return true;
        }
    }
    return QWidget::event(event);
}
