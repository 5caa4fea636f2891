#pragma once

// One builder per protocol: the node in, its compact description ("c", "s", "ss") out,
// without "twCaps" (ServerNode::toOutboundJson attaches it). Throw NodeFormatError or
// NodeTypeError with the texts the core's callers log.

#include "app/nodes/server_node.h"

Json vmessOutbound(const ServerNode& node);
Json vlessOutbound(const ServerNode& node);
Json trojanOutbound(const ServerNode& node);
Json shadowsocksOutbound(const ServerNode& node);
Json hysteria2Outbound(const ServerNode& node);
Json wireguardOutbound(const ServerNode& node);
// "secretKey" or "publicKey" when a wireguard node lacks that key of its description; else null.
const char* missingWireguardKey(const ServerNode& node);
Json tuicOutbound(const ServerNode& node);
Json anytlsOutbound(const ServerNode& node);
Json umbrineOutbound(const ServerNode& node);
Json vantrelOutbound(const ServerNode& node);

// Readers of the umbrine disguise profile, shared with the umbrine link parser.
const Json* umbrineSubMap(const Json& map);
Json readUmbrineProfile(const Json& map);
std::optional<std::string> readTemplateId(const Json& map);

// Key normalisation of vantrel nodes.
std::string vantrelPublicKeyHex(const Json& tls);
std::optional<std::string> vantrelShortIdHex(const Json& tls);
Json vantrelTransportPref(const Json* value);
std::string base64UrlToHex(std::string_view text);
