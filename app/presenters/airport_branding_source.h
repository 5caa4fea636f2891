#pragma once

// The branding of the service configuration the configuration service holds, for the screens:
// one ThemeBranding per installed configuration (the theme compares them by identity), and
// configApplied for each configuration it installs.
//
// Threads: main thread.

#include "app/presenters/branding_source.h"

class AirportService;
struct AirportBranding;

class AirportBrandingSource final : public BrandingSource {
    Q_OBJECT
public:
    explicit AirportBrandingSource(AirportService& service, QObject* parent = nullptr);

    ThemeBrandingPtr loadedBranding() const override { return m_branding; }

    // The theme's view of a configuration's branding: the primary colour under
    // "primary_color" beside the optional colours.
    static ThemeBranding themeBrandingOf(const AirportBranding& branding);

private:
    ThemeBrandingPtr m_branding;
};
