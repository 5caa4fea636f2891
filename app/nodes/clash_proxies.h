#pragma once

// Clash-style YAML subscriptions: the "proxies" list of one YAML document, each item a map
// (or a JSON text of one) read by ServerNode::fromClashConfig. Never throws.

#include "app/nodes/server_node.h"

#include <QList>

QList<ServerNode> parseClashProxies(const QString& text);

// The node name of a map: the first non-blank of "name", "tag", "ps", "remarks", else "Unknown".
std::string clashNodeName(const Json& map);
