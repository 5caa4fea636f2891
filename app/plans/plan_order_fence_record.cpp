#include "app/plans/plan_order_fence_record.h"

#include <limits>
#include <optional>

namespace {

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 32 || c.unicode() == 127)
            return true;
    }
    return false;
}

// The text under key when it is one of minLength to maxLength code units without control
// characters; absentAsEmpty lets a missing or null value count as the empty text.
std::optional<QString> boundedText(const Json& object, const char* key, qsizetype minLength, qsizetype maxLength, bool absentAsEmpty)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (absentAsEmpty)
            return QString();
        return std::nullopt;
    }
    if (!it->is_string())
        return std::nullopt;
    const QString text = toQString(it->get_ref<const std::string&>());
    if (text.size() < minLength || text.size() > maxLength || hasControlCharacter(text))
        return std::nullopt;
    return text;
}

std::optional<qint64> positiveInteger(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return value > 0 ? std::optional<qint64>(static_cast<qint64>(value)) : std::nullopt;
    }
    const auto value = it->get<qint64>();
    return value > 0 ? std::optional<qint64>(value) : std::nullopt;
}

[[noreturn]] void reject(const char* message)
{
    throw PlanOrderFenceFormatError(QString::fromLatin1(message));
}

} // namespace

PlanOrderFenceRecord PlanOrderFenceRecord::fromJson(const Json& value)
{
    if (!value.is_object())
        reject("plan order fence record is not an object");
    PlanOrderFenceRecord record;
    const auto attempt = boundedText(value, "attempt_id", 16, 128, false);
    if (!attempt)
        reject("invalid plan order attempt id");
    record.attemptId = *attempt;
    const auto period = boundedText(value, "period", 1, 64, false);
    if (!period)
        reject("invalid plan order period");
    record.period = *period;
    const auto created = positiveInteger(value, "created_at_unix_ms");
    if (!created)
        reject("invalid plan order creation time");
    record.createdAtUnixMs = *created;
    // Lengths are checked before trimming, as the stored text is what was limited.
    const auto coupon = boundedText(value, "coupon_code", 0, 512, true);
    if (!coupon)
        reject("invalid plan order coupon code");
    record.couponCode = coupon->trimmed();
    const auto order = boundedText(value, "order_id", 0, 512, true);
    if (!order)
        reject("invalid plan order id");
    record.orderId = order->trimmed();
    return record;
}

Json PlanOrderFenceRecord::toJson() const
{
    return Json { { "attempt_id", attemptId.toStdString() }, { "period", period.toStdString() }, { "created_at_unix_ms", createdAtUnixMs },
        { "coupon_code", couponCode.toStdString() }, { "order_id", orderId.toStdString() } };
}
