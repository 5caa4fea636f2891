#pragma once

// The service configuration's branding, applied by tests.

#include "app/presenters/branding_source.h"

class FakeAirportService : public BrandingSource {
public:
    ThemeBrandingPtr loadedBranding() const override { return m_branding; }

    void applyConfig(ThemeBrandingPtr branding)
    {
        m_branding = std::move(branding);
        emit configApplied(m_branding);
    }

    static ThemeBrandingPtr branding(const QString& appName, QHash<QString, QString> colors = {})
    {
        auto b = std::make_shared<ThemeBranding>();
        b->appName = appName;
        b->colors = std::move(colors);
        return b;
    }

private:
    ThemeBrandingPtr m_branding;
};
