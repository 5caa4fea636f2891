#pragma once

// The full-screen picture of the chat page: the picture centred and fitted over a near-black
// backdrop, zoomed from 0.5x to 5x with the wheel or a pinch and moved by dragging; a tap
// anywhere closes it. The picture is decoded at no more than four times the display's pixels,
// and a decoded picture is shared while the same bytes are shown on a display of the same size.
// The picture is decoded on a worker; the backdrop shows alone until it is there.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QSize>
#include <QWidget>

class WorkerExecutor;

class CsChatFullImage : public QWidget {
    Q_OBJECT
public:
    static constexpr double kMinZoom = 0.5;
    static constexpr double kMaxZoom = 5.0;
    static constexpr QRgb kBackdrop = 0xDD000000;

    // worker decodes the picture; nullptr: the worker pool.
    CsChatFullImage(QByteArray bytes, QSize displaySize, WorkerExecutor* worker = nullptr, QWidget* parent = nullptr);

    // Opens the viewer over the page's navigator; does nothing without one.
    static void open(QWidget* page, const QByteArray& bytes, WorkerExecutor* worker = nullptr);
    // The physical size of the display showing widget, else of the widget itself.
    static QSize displayPhysicalSize(const QWidget* widget);
    // The decoded picture for the bytes object on a display of that size (shared between
    // viewers of the same bytes object and display size); a null image when it does not decode.
    static Future<QImage> decodedFor(const QByteArray& bytes, QSize displaySize, WorkerExecutor* worker = nullptr);

    const QImage& image() const { return m_image; }
    double zoom() const { return m_zoom; }

signals:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void zoomBy(double factor);

    QByteArray m_bytes;
    QImage m_image;
    double m_zoom = 1.0;
    QPointF m_pan;
    QPointF m_pressAt;
    QPointF m_panAtPress;
    bool m_dragged = false;
};
