#pragma once

// The reply of "plan.order": the order it named (empty oid: none), whether it is paid
// already, whether the balance falls short, and three amounts in currency units.

#include "app/runtime/json.h"

#include <QList>
#include <QString>

#include <optional>

struct CheckoutInfo {
    QString oid;
    bool paid = false;
    bool need_recharge = false;
    std::optional<double> recharge_amount;
    std::optional<double> full_price;
    std::optional<double> balance;
    // Each an object of the reply's "methods", keys as text.
    QList<Json> methods;

    // Never fails on field types: they fall back to the empty text, false or none.
    static CheckoutInfo fromJson(const Json& reply);
};
