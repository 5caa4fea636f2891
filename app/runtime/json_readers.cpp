#include "app/runtime/json_readers.h"

namespace {

// level is the value's own; an array or object below the depth limit reads as null.
void appendTextForm(std::string& out, const Json& value, int level)
{
    if (value.is_structured() && level > kJsonMaxDepth) {
        out += "null";
        return;
    }
    switch (value.type()) {
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::string:
        out += value.get_ref<const std::string&>();
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float:
        out += compactJsonStd(value);
        return;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            appendTextForm(out, item, level + 1);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            out += it.key();
            out += ": ";
            appendTextForm(out, it.value(), level + 1);
        }
        out += '}';
        return;
    }
    default:
        out += compactJsonStd(value);
        return;
    }
}

} // namespace

std::string jsonTextForm(const Json& value)
{
    std::string out;
    appendTextForm(out, value, 1);
    return out;
}

std::optional<std::string> jsonString(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_string())
        return value.get_ref<const std::string&>();
    return jsonTextForm(value);
}

std::optional<std::string> jsonString(const Json* value)
{
    if (!value)
        return std::nullopt;
    return jsonString(*value);
}

const Json* jsonMap(const Json& value)
{
    return value.is_object() ? &value : nullptr;
}

const Json* jsonMap(const Json* value)
{
    return value ? jsonMap(*value) : nullptr;
}

const Json* jsonEntry(const Json& map, std::string_view key)
{
    if (!map.is_object())
        return nullptr;
    auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return nullptr;
    return &*it;
}
