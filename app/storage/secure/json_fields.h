#pragma once

// Strict readers of the JSON bookkeeping secure storage keeps as preference texts: a
// member counts only when it has the asked type; nothing here throws.

#include "app/runtime/json.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace JsonFields {

std::optional<QString> text(const Json& object, const char* key);
std::optional<qint64> integer(const Json& object, const char* key);
// The texts of a list member, other elements left out; empty when it is not a list.
QStringList texts(const Json& object, const char* key);
bool textEquals(const Json& object, const char* key, const QString& expected);

Json textList(const QStringList& values);

// The JSON object a stored text holds; none for anything else.
std::optional<Json> objectOfText(const std::optional<Json>& stored);
std::optional<Json> objectOfText(const QString& text);

} // namespace JsonFields
