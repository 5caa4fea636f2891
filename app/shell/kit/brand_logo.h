#pragma once

// The operator's logo in a 48 x 48 rounded tile, or the app name's initial on the brand
// colour while the image loads, when it fails, or when the address is not http(s).

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <optional>

class QLabel;

class BrandLogo : public QWidget {
    Q_OBJECT
public:
    BrandLogo(const std::optional<QString>& logoUrl, const QString& appName, QWidget* parent = nullptr);

    // The first character of the trimmed name, upper-cased; "T" for an empty name.
    static QString initialFor(const QString& appName);
    // Whether the text is an http(s) URL with an authority part.
    static bool isLoadableLogoUrl(const std::optional<QString>& logoUrl);
    // 48 x the pixel ratio, rounded up, kept within 1..256.
    static int decodeSizeFor(double devicePixelRatio);
    // A downloaded logo decoded to fit decodeEdge pixels wide and high; null when it is no
    // raster picture (PNG, JPEG, GIF, WebP, BMP) or does not decode.
    static QImage decodeLogo(QByteArray bytes, int decodeEdge);
    // Decodes the downloaded logo on a worker and shows it in place of the initial once it is
    // there; the initial stays when it does not decode.
    void showLogo(QByteArray bytes, int decodeEdge);
    // image fitted into an edge-sized square with rounded corners, centred.
    static QPixmap roundedLogo(const QImage& image, int edge, qreal radius);

    bool showsImage() const;

private:
    QWidget* m_fallback;
    QLabel* m_image = nullptr;
};
