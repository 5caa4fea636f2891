/*
 * Builds the inputs of node tests from short literals: parsed JSON, ServerNode values with default
 * address fields, and base64 text. compact turns a result back into a string for exact comparison.
 */
#pragma once

#include "app/nodes/server_node.h"
#include "app/runtime/json.h"

#include <string>

inline Json J(const char* text)
{
    return Json::parse(text);
}

inline std::string compact(const Json& value)
{
    return compactJsonStd(value);
}

inline ServerNode makeNode(const char* protocol, const char* options, ServerNodeExtras extras = {}, const char* server = "example.com",
    qint64 port = 443, const char* name = "n1")
{
    return ServerNode(
        QString::fromUtf8(server), QString::fromUtf8(name), port, QString::fromUtf8(protocol), Json::parse(options), std::move(extras));
}

inline std::string base64Of(const std::string& text)
{
    return QByteArray::fromStdString(text).toBase64().toStdString();
}
/* Drops the padding, so 32 bytes give 43 characters and not 44. */
inline std::string base64UrlOf(const std::string& text)
{
    return QByteArray::fromStdString(text).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}
