#pragma once

// The selected node on the home page: its name and an info line of protocol and latency.
// A tap opens the node picker.

#include "app/nodes/server_node.h"
#include "app/shell/home/home_latency.h"

#include <QWidget>

#include <functional>
#include <optional>

class ThemedLabel;

class HomeSelectedRouteCard : public QWidget {
    Q_OBJECT
public:
    HomeSelectedRouteCard(const std::optional<ServerNode>& node, const LatencyFactorSource& latencyFactor, std::function<void()> onTap,
        bool desktop, QWidget* parent = nullptr);

    // Protocol in capitals and latency text, joined by "  ·  "; empty when there is neither.
    static QString infoLineFor(const ServerNode& node, const LatencyFactorSource& latencyFactor);

    ThemedLabel* nameLabel() const { return m_name; }
    ThemedLabel* infoLabel() const { return m_info; }

private:
    ThemedLabel* m_name;
    ThemedLabel* m_info = nullptr;
};
