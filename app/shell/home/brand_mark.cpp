#include "app/shell/home/brand_mark.h"

#include "app/runtime/spawn.h"
#include "app/runtime/worker.h"
#include "app/shell/kit/brand_logo.h"
#include "app/shell/kit/brand_logo_download.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/theme_scope.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {
// The accent square with the letter, coloured at paint time.
class LetterSurface : public QWidget {
public:
    LetterSurface(double radius, int letterSize, QString letter, QWidget* parent)
        : QWidget(parent)
        , m_radius(radius)
        , m_letterSize(letterSize)
        , m_letter(std::move(letter))
    {
        setObjectName(QStringLiteral("home_brand_fallback_surface"));
        auto* label = new QLabel(m_letter, this);
        label->setObjectName(QStringLiteral("home_brand_fallback"));
        label->setAlignment(Qt::AlignCenter);
        label->setFont(appFont(int(std::lround(0.84 * m_letterSize)), 800));
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_label = label;
        connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, &LetterSurface::applyColor);
        applyColor();
    }

protected:
    void resizeEvent(QResizeEvent*) override { m_label->setGeometry(rect()); }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
        p.fillPath(path, QColor::fromRgba(AppColors::of(this).accent));
    }

private:
    void applyColor()
    {
        QPalette palette = m_label->palette();
        palette.setColor(QPalette::WindowText, QColor::fromRgba(blackOrWhiteFor(AppColors::of(this).accent)));
        m_label->setPalette(palette);
        update();
    }

    double m_radius;
    int m_letterSize;
    QString m_letter;
    QLabel* m_label;
};
} // namespace

int BrandMark::decodeSizeFor(int size, double devicePixelRatio)
{
    return qBound(1, int(std::ceil(double(size) * devicePixelRatio)), 256);
}

BrandMark::BrandMark(
    int size, double cornerRadius, int letterSize, const std::optional<QString>& logoUrl, const QString& displayName, QWidget* parent)
    : QWidget(parent)
    , m_size(size)
    , m_radius(cornerRadius)
    , m_letterSize(letterSize)
    , m_letter(BrandLogo::initialFor(displayName))
{
    setObjectName(QStringLiteral("home_brand_mark"));
    setFixedSize(size, size);
    m_fallback = new LetterSurface(cornerRadius, letterSize, m_letter, this);
    m_fallback->setGeometry(0, 0, size, size);

    const std::optional<QString> url = logoUrl ? std::optional<QString>(logoUrl->trimmed()) : std::nullopt;
    if (!BrandLogo::isLoadableLogoUrl(url))
        return;
    const int decode = decodeSizeFor(size, devicePixelRatioF());
    const Future<std::optional<QByteArray>> logo = toFuture(BrandLogoDownload::fetch(BrandLogoDownload::request(QUrl(*url))));
    logo.onReady(this, [this, logo, decode] {
        if (!logo.result())
            return; // the letter stays
        showLogo(*logo.result(), decode);
    });
}

void BrandMark::showLogo(QByteArray bytes, int decodeEdge)
{
    const Future<QImage> decoded = runInWorker([bytes = std::move(bytes), decodeEdge] { return BrandLogo::decodeLogo(bytes, decodeEdge); });
    decoded.onReady(this, [this, decoded] {
        const QImage image = decoded.hasError() ? QImage() : decoded.result();
        if (image.isNull() || m_image)
            return;
        m_image = new QLabel(this);
        m_image->setObjectName(QStringLiteral("home_brand_logo"));
        m_image->setAlignment(Qt::AlignCenter);
        m_image->setPixmap(BrandLogo::roundedLogo(image, m_size, m_radius));
        m_image->setGeometry(0, 0, m_size, m_size);
        m_image->show();
        m_fallback->hide();
        update();
    });
}

bool BrandMark::showsImage() const
{
    return m_image && m_image->isVisible();
}
