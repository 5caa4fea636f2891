#pragma once

// Lookups in a link's decoded query parameters, shared by the link parsers.

#include "app/runtime/json.h"

#include <initializer_list>
#include <optional>
#include <string>

class LinkQuery {
public:
    explicit LinkQuery(Json params)
        : m_params(std::move(params))
    {
    }

    const Json& params() const { return m_params; }
    // The first of the names that is present (even empty).
    std::optional<std::string> first(std::initializer_list<const char*> names) const;
    std::optional<std::string> get(const char* name) const { return first({ name }); }
    std::optional<std::string> nonEmpty(std::initializer_list<const char*> names) const
    {
        auto v = first(names);
        if (v && v->empty())
            return std::nullopt;
        return v;
    }

private:
    Json m_params;
};

inline std::optional<std::string> LinkQuery::first(std::initializer_list<const char*> names) const
{
    for (const char* name : names) {
        auto it = m_params.find(name);
        if (it != m_params.end() && it->is_string())
            return it->get<std::string>();
    }
    return std::nullopt;
}
