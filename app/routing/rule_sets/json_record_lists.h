#pragma once

// The stored and replied lists of rule-set records: a JSON array of one record type, each
// element read with its fromJson and written with its toJson.

#include "app/runtime/json.h"

#include <QList>

// Not an array (or none) reads as the empty list; an element fromJson refuses fails the list.
template <typename T> QList<T> recordsFromJson(const Json* value)
{
    QList<T> out;
    if (!value || !value->is_array())
        return out;
    for (const Json& element : *value)
        out.append(T::fromJson(element));
    return out;
}

template <typename T> Json recordsToJson(const QList<T>& list)
{
    Json out = Json::array();
    for (const T& record : list)
        out.push_back(record.toJson());
    return out;
}
