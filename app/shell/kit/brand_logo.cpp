#include "app/shell/kit/brand_logo.h"

#include "app/runtime/spawn.h"
#include "app/runtime/worker.h"
#include "app/shell/kit/brand_logo_download.h"
#include "app/shell/kit/raster_picture.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace {
// Straight at the size it is drawn at, up or down.
RasterDecodeOptions logoDecode(int decodeEdge)
{
    RasterDecodeOptions options;
    options.size
        = [decodeEdge](QSize stated) { return stated.scaled(decodeEdge, decodeEdge, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)); };
    return options;
}
} // namespace

QString BrandLogo::initialFor(const QString& appName)
{
    const QString name = appName.trimmed();
    if (name.isEmpty())
        return QStringLiteral("T");
    // A character, not a UTF-16 unit: keep a surrogate pair together.
    const int length = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
    return name.left(length).toUpper();
}

bool BrandLogo::isLoadableLogoUrl(const std::optional<QString>& logoUrl)
{
    if (!logoUrl)
        return false;
    const QUrl url(*logoUrl, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("https") || scheme == QLatin1String("http")) && !url.host().isEmpty();
}

int BrandLogo::decodeSizeFor(double devicePixelRatio)
{
    return qBound(1, int(std::ceil(48.0 * devicePixelRatio)), 256);
}

BrandLogo::BrandLogo(const std::optional<QString>& logoUrl, const QString& appName, QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(48, 48);
    auto* tile = new RoundedBox(this);
    tile->setObjectName(QStringLiteral("boot_brand_fallback_surface"));
    tile->setFill(role::fixed(0xFF5B59C9));
    tile->setRadius(14);
    tile->setGeometry(0, 0, 48, 48);
    auto* letter = new ThemedLabel(initialFor(appName), role::fixed(0xFFFFFFFF), 22, 800, tile);
    letter->setObjectName(QStringLiteral("boot_brand_fallback"));
    letter->setAlignment(Qt::AlignCenter);
    letter->setGeometry(0, 0, 48, 48);
    m_fallback = tile;

    if (!isLoadableLogoUrl(logoUrl))
        return;
    const int decode = decodeSizeFor(devicePixelRatioF());
    const Future<std::optional<QByteArray>> logo = toFuture(BrandLogoDownload::fetch(BrandLogoDownload::request(QUrl(*logoUrl))));
    logo.onReady(this, [this, logo, decode] {
        if (!logo.result())
            return; // the fallback stays
        showLogo(*logo.result(), decode);
    });
}

void BrandLogo::showLogo(QByteArray bytes, int decodeEdge)
{
    const Future<QImage> decoded = runInWorker([bytes = std::move(bytes), decodeEdge] { return decodeLogo(bytes, decodeEdge); });
    decoded.onReady(this, [this, decoded] {
        const QImage image = decoded.hasError() ? QImage() : decoded.result();
        if (image.isNull() || m_image)
            return;
        m_image = new QLabel(this);
        m_image->setObjectName(QStringLiteral("boot_brand_logo"));
        m_image->setPixmap(roundedLogo(image, 48, 14));
        m_image->setGeometry(0, 0, 48, 48);
        m_image->show();
        m_fallback->hide();
    });
}

bool BrandLogo::showsImage() const
{
    return m_image && m_image->isVisible();
}

QImage BrandLogo::decodeLogo(QByteArray bytes, int decodeEdge)
{
    return decodeRasterPicture(bytes, logoDecode(decodeEdge)).value_or(QImage());
}

QPixmap BrandLogo::roundedLogo(const QImage& image, int edge, qreal radius)
{
    const QImage fitted = image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap rounded(edge, edge);
    rounded.fill(Qt::transparent);
    QPainter p(&rounded);
    p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, edge, edge), radius, radius);
    p.setClipPath(clip);
    p.drawImage(QPoint((edge - fitted.width()) / 2, (edge - fitted.height()) / 2), fitted);
    p.end();
    return rounded;
}
