#pragma once

// The service's mark in the home headers: the branding logo when its address is http(s),
// else (and while it loads or when it fails) the display name's first letter on the accent.

#include <QWidget>

#include <optional>

class QLabel;

class BrandMark : public QWidget {
    Q_OBJECT
public:
    BrandMark(int size, double cornerRadius, int letterSize, const std::optional<QString>& logoUrl, const QString& displayName,
        QWidget* parent = nullptr);

    // ceil(size x pixel ratio), kept within 1..256.
    static int decodeSizeFor(int size, double devicePixelRatio);
    bool showsImage() const;
    QString letter() const { return m_letter; }
    // Decodes the downloaded logo on a worker and shows it in place of the letter once it is
    // there; the letter stays when it does not decode.
    void showLogo(QByteArray bytes, int decodeEdge);

private:
    int m_size;
    double m_radius;
    int m_letterSize;
    QString m_letter;
    QWidget* m_fallback;
    QLabel* m_image = nullptr;
};
