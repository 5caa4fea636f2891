#include "app/transport/operation_receipt.h"

#include <cstdint>
#include <limits>

std::optional<OperationReceipt> OperationReceipt::parse(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto state = value.find("state");
    const auto id = value.find("id");
    const auto created = value.find("created_at");
    if (state == value.end() || !state->is_string() || state->get_ref<const std::string&>() != "completed")
        return std::nullopt;
    if (id == value.end() || !id->is_string())
        return std::nullopt;
    const QString idText = toQString(id->get<std::string>());
    if (idText.isEmpty() || idText.size() > 64)
        return std::nullopt;
    if (created == value.end() || !created->is_number_integer())
        return std::nullopt;
    // A huge unsigned value does not fit and is no creation time.
    if (created->is_number_unsigned() && created->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    const qint64 at = created->get<qint64>();
    if (at <= 0)
        return std::nullopt;
    return OperationReceipt { idText, at };
}
