#pragma once

// The traffic-rate multiplier label of a node ("2x", "0.5x"), from its options or its name.
// A 1x node has no label.

#include "app/nodes/server_node.h"

#include <optional>

std::optional<QString> nodeRateLabel(const ServerNode& node);
std::optional<QString> rateLabelFromOptions(const Json& options);
// The first "<number>x" (or "x<number>", "倍" for x) in the text.
std::optional<QString> parseRateFromText(const QString& text);
std::optional<QString> formatRateMultiplier(std::optional<double> value);
