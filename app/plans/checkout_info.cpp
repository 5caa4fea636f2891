#include "app/plans/checkout_info.h"

#include "app/plans/order_values.h"

namespace {

const Json& field(const Json& reply, const char* key)
{
    static const Json null;
    const auto it = reply.find(key);
    return it == reply.end() ? null : *it;
}

} // namespace

CheckoutInfo CheckoutInfo::fromJson(const Json& reply)
{
    CheckoutInfo info;
    if (!reply.is_object())
        return info;
    const Json& oid = field(reply, "oid");
    if (oid.is_string()) {
        const QString text = toQString(oid.get<std::string>()).trimmed();
        if (!text.isEmpty() && text.size() <= 512 && hasNoControlCharacters(text))
            info.oid = text;
    }
    info.paid = lenientBool(field(reply, "paid"));
    info.need_recharge = lenientBool(field(reply, "need_recharge"));
    info.recharge_amount = lenientAmount(field(reply, "recharge_amount"));
    info.full_price = lenientAmount(field(reply, "full_price"));
    info.balance = lenientAmount(field(reply, "balance"));
    const Json& methods = field(reply, "methods");
    if (methods.is_array()) {
        for (const Json& method : methods)
            if (method.is_object())
                info.methods.append(method);
    }
    return info;
}
