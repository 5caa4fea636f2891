#include "app/presenters/branding_source.h"

#include <QPointer>

namespace {
class NoBranding final : public BrandingSource {
public:
    ThemeBrandingPtr loadedBranding() const override { return nullptr; }
};

QPointer<BrandingSource>& installed()
{
    static QPointer<BrandingSource> source;
    return source;
}
} // namespace

BrandingSource& BrandingSource::instance()
{
    if (installed())
        return *installed();
    static NoBranding* none = new NoBranding;
    return *none;
}

void BrandingSource::setInstance(BrandingSource* source)
{
    installed() = source;
}
