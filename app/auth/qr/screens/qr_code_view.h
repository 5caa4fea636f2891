#pragma once

// A square QR code of a text on a white background, encoded with libqrencode (error
// correction M unless told otherwise, a four-module quiet zone).

#include <QWidget>

#include <vector>

class QrCodeView : public QWidget {
    Q_OBJECT
public:
    enum class Correction { low, medium };

    QrCodeView(const QString& text, int size, QWidget* parent = nullptr);
    QrCodeView(const QString& text, int size, Correction correction, QWidget* parent = nullptr);

    Correction correction() const { return m_correction; }

    const QString& text() const { return m_text; }
    // Modules per side without the quiet zone; 0 when the text could not be encoded.
    int moduleCount() const { return m_width; }
    bool isDark(int x, int y) const { return m_modules[size_t(y) * size_t(m_width) + size_t(x)]; }
    QSize sizeHint() const override { return QSize(m_size, m_size); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    int m_size;
    Correction m_correction;
    int m_width = 0;
    std::vector<bool> m_modules;
};
