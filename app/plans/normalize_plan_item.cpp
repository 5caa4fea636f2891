#include "app/plans/normalize_plan_item.h"

#include "app/runtime/json_readers.h"

#include <initializer_list>
#include <utility>

Json normalizePlanItem(const Json& item)
{
    struct Key {
        const char* name;
        std::initializer_list<const char*> sources;
    };
    static const Key keys[] = {
        { "id", { "id" } },
        { "name", { "name" } },
        { "content", { "content" } },
        { "month_price", { "month_price", "month" } },
        { "quarter_price", { "quarter_price", "quarter" } },
        { "half_year_price", { "half_year_price", "half_year" } },
        { "year_price", { "year_price", "year" } },
        { "two_year_price", { "two_year_price", "two_year" } },
        { "three_year_price", { "three_year_price", "three_year" } },
        { "onetime_price", { "onetime_price", "onetime" } },
        { "reset_price", { "reset_price", "reset" } },
        { "transfer_enable", { "transfer_enable", "transfer" } },
        { "group", { "group" } },
        { "price", { "price" } },
        { "fixed_price", { "fixed_price" } },
        { "purchase_mode", { "purchase_mode" } },
        { "duration_days", { "duration_days" } },
        { "reset_traffic_method", { "reset_traffic_method" } },
        { "expire_days", { "expire_days" } },
        { "connector", { "connector" } },
        { "device_limit", { "device_limit" } },
        { "speed_limit", { "speed_limit" } },
        { "speed_limit_mbps", { "speed_limit_mbps" } },
    };
    Json out = Json::object();
    for (const Key& key : keys) {
        Json value = nullptr;
        for (const char* source : key.sources) {
            if (const Json* v = jsonEntry(item, source)) {
                value = *v;
                break;
            }
        }
        if (value.is_null() && std::string_view(key.name) == "transfer_enable")
            value = 0;
        out[key.name] = std::move(value);
    }
    return out;
}
