#pragma once

// One way to pay an order, as "pay.methods" lists it. The id is an integer or a text and is
// sent back as "mid" unchanged; -1 is never a listed method (it pays from the balance).

#include "app/runtime/app_error.h"
#include "app/runtime/json.h"

#include <QList>
#include <QString>

#include <optional>

class PaymentMethodFormatError : public AppError {
public:
    explicit PaymentMethodFormatError(const QString& message)
        : AppError(QStringLiteral("format_error"), message)
    {
    }
};

// An integer other than -1 within ±(2^53 - 1); an integral finite real in that range (as the
// integer); a trimmed text of 1 to 128 characters, not "-1", without control characters.
std::optional<Json> parsePaymentMethodId(const Json& value);

struct PaymentMethod {
    Json id; // an integer or a text
    QString name;
    std::optional<QString> icon; // an image URL

    // PaymentMethodFormatError "invalid payment method id" for an unusable id.
    static PaymentMethod fromJson(const Json& entry);
    // fromJson with its format error turned into no entry.
    static std::optional<PaymentMethod> tryParse(const Json& entry);
    // The entries that parse, in the service's order; non-objects dropped first.
    static QList<PaymentMethod> listFrom(const Json& entries);

    bool operator==(const PaymentMethod& other) const { return id == other.id && name == other.name && icon == other.icon; }
};
