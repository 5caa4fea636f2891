#pragma once

// Share links ("vmess://", "vless://", ... one per line, the whole text possibly base64)
// and the readers the link parsers share. Nothing here throws to its caller.

#include "app/nodes/server_node.h"

#include <QList>

#include <optional>
#include <string>
#include <string_view>

QList<ServerNode> parseShareLinks(const QString& text);

// The parts of scheme://userinfo@host:port/path?query#fragment. userinfo, query and fragment
// stay undecoded; the host is lower-cased and an IPv6 literal loses its brackets; port is 0
// when none is written. nullopt when the line is no such URI or its port exceeds 65535.
struct LinkUri {
    std::string scheme;
    std::string userinfo;
    std::string host;
    std::int64_t port = 0;
    std::string path;
    std::string query;
    std::string fragment;
};
std::optional<LinkUri> parseLinkUri(std::string_view line);

// A link's credential as it was meant: the userinfo's percent-escapes decoded (share links
// must escape "@", ":", "+", "/" and "=" in a password). A "%" not followed by two hex digits
// stays as written, and a decoding that is not UTF-8 leaves the whole text as written.
std::string decodeUserinfo(std::string_view userinfo);

// Query parameters, decoded ("+" as space, strict UTF-8); the last occurrence of a key wins;
// a piece that cannot be decoded is skipped. A JSON object of texts.
Json readQueryParameters(std::string_view rawQuery);
std::string linkDisplayName(std::string_view fragment, std::string_view defaultName);
// nullopt when the text is not base64 (either alphabet) of UTF-8.
std::optional<std::string> decodeUrlSafeBase64Text(std::string_view text);
std::optional<Json> jsonDecodeOrNull(const std::optional<std::string>& text);
QStringList twCapsFromQuery(const std::optional<std::string>& value);
std::optional<std::string> joinHostList(const Json* value);
std::int64_t parseIntOrZero(std::string_view text);
