#include "app/auth/qr/screens/qr_code_view.h"

#include <QPainter>

#include <qrencode.h>

namespace {
constexpr int kQuietZone = 4;
}

QrCodeView::QrCodeView(const QString& text, int size, QWidget* parent)
    : QrCodeView(text, size, Correction::medium, parent)
{
}

QrCodeView::QrCodeView(const QString& text, int size, Correction correction, QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_size(size)
    , m_correction(correction)
{
    setFixedSize(size, size);
    const QByteArray utf8 = text.toUtf8();
    const QRecLevel level = correction == Correction::low ? QR_ECLEVEL_L : QR_ECLEVEL_M;
    if (QRcode* code = QRcode_encodeString8bit(utf8.constData(), 0, level)) {
        m_width = code->width;
        m_modules.resize(size_t(m_width) * size_t(m_width));
        for (size_t i = 0; i < m_modules.size(); ++i)
            m_modules[i] = (code->data[i] & 1) != 0;
        QRcode_free(code);
    }
}

void QrCodeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (m_width == 0)
        return;
    const double module = double(qMin(width(), height())) / double(m_width + 2 * kQuietZone);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < m_width; ++y)
        for (int x = 0; x < m_width; ++x)
            if (isDark(x, y))
                painter.drawRect(QRectF((x + kQuietZone) * module, (y + kQuietZone) * module, module + 0.01, module + 0.01));
}
