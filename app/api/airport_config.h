#pragma once

// The tenant's configuration record: identity, panel, DNS list, API domains, features,
// branding, subscription defaults, the announcement, and the generation-3 client contract and
// provider API selection, which this record only carries. Reading is lenient about absent or
// null members and strict about types (ApiFormatError); writing gives the keys in a fixed
// order and leaves unset optional members out.

#include "app/api/airport_branding.h"
#include "app/api/airport_features.h"
#include "app/api/airport_notice.h"
#include "app/api/airport_subscription_defaults.h"
#include "app/runtime/json.h"

#include <QString>
#include <QStringList>

#include <optional>

struct AirportConfig {
    QString airportId;
    QString airportName;
    QString panelType = QStringLiteral("sspanel");
    std::optional<QString> inviteDomain;
    QStringList dnsList;
    QStringList apiDomains;
    AirportFeatures features;
    AirportBranding branding;
    AirportSubscriptionDefaults subscription;
    std::optional<AirportNotice> announcement;
    std::optional<Json> providerV3Contract;
    std::optional<Json> providerApiSelection;

    // "service_id"/"service_name" are read in place of "airport_id"/"airport_name".
    static AirportConfig fromJson(const Json& object);
    Json toJson() const;
};
