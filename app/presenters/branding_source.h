#pragma once

// What the screen layer reads of the service configuration service: the branding of the
// loaded configuration (none before the first one) and each configuration it installs.
//
// Threads: main thread. configApplied() once per installed configuration.

#include "app/presenters/theme_branding.h"

#include <QObject>

class BrandingSource : public QObject {
    Q_OBJECT
public:
    virtual ThemeBrandingPtr loadedBranding() const = 0;

    static BrandingSource& instance();
    static void setInstance(BrandingSource* source);

signals:
    void configApplied(ThemeBrandingPtr branding);
};
