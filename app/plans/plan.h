#pragma once

// One plan the service sells, read from a normalised "plan.list" item. Prices in cents,
// traffic allowance in GB.

#include "app/runtime/json.h"

#include <QMetaType>
#include <QString>

#include <optional>

struct Plan {
    qint64 id = 0;
    QString name = QStringLiteral("Plan");
    qint64 transfer_enable = 0;
    std::optional<QString> content;
    std::optional<qint64> month_price;
    std::optional<qint64> quarter_price;
    std::optional<qint64> half_year_price;
    std::optional<qint64> year_price;
    std::optional<qint64> two_year_price;
    std::optional<qint64> three_year_price;
    std::optional<qint64> onetime_price;
    std::optional<qint64> reset_price;
    std::optional<qint64> expire_days;
    std::optional<qint64> device_limit;
    std::optional<qint64> speed_limit_mbps;
    std::optional<QString> purchase_mode;
    std::optional<qint64> duration_days;
    std::optional<qint64> fixed_price;

    // ApiFormatError when a present numeric key holds a value that is not a number.
    static Plan fromJson(const Json& item);
    // The shell's reduced reading of an item fromJson refused: id, name, transfer_enable,
    // content and the four common prices; ApiFormatError when one of those has another type.
    static Plan reducedFromJson(const Json& item);

    bool operator==(const Plan&) const = default;
};

// The checkout sub-page carries its plan in the shell navigation's QVariant.
Q_DECLARE_METATYPE(Plan)
