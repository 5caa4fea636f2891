#pragma once

// One row of the node picker: name, protocol and rate label, live rates, latency, a favourite
// button and a check mark on the chosen node. A tap on the row chooses the node; the
// favourite button toggles the favourite. Everything shown is worked out when the row is
// built; the live rates follow the core.

#include "app/nodes/server_node.h"
#include "app/shell/home/home_latency.h"

#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>

class CoredTrafficRate;
class NodeTrafficRateText;
class TapSurface;
class ThemedLabel;

class NodeListItem : public QWidget {
    Q_OBJECT
public:
    struct Row {
        explicit Row(ServerNode rowNode)
            : node(std::move(rowNode))
        {
        }
        ServerNode node;
        std::optional<ServerNode> selectedNode;
        std::function<void(const ServerNode&)> onSelect;
        std::function<void(const QString&)> onToggleFavorite;
        QSet<QString> favoriteNames;
        // 68 high when dense, else 72; spaced leaves a gap below (2 on narrow windows, else 4).
        bool dense = false;
        bool spaced = true;
        bool narrowWindow = false;
        CoredTrafficRate* trafficRate = nullptr;
        LatencyFactorSource latencyFactor;
    };

    enum class LatencyTone { secondary, warning, error };

    explicit NodeListItem(Row row, QWidget* parent = nullptr);

    static QString latencyTextFor(const ServerNode& node, const LatencyFactorSource& factor);
    static LatencyTone latencyToneFor(const ServerNode& node, const LatencyFactorSource& factor);
    // The protocol in capitals and the rate label, when there is one.
    static QString subtitleFor(const ServerNode& node);

    const ServerNode& node() const { return m_row.node; }
    bool isChosen() const { return m_chosen; }
    bool isFavorite() const;
    int rowHeight() const { return m_row.dense ? 68 : 72; }
    int gapBelow() const;
    ThemedLabel* nameLabel() const { return m_name; }
    ThemedLabel* latencyLabel() const { return m_latency; }
    TapSurface* favoriteButton() const { return m_favorite; }
    NodeTrafficRateText* rateText() const { return m_rates; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void select();

    Row m_row;
    bool m_chosen = false;
    bool m_pressed = false;
    bool m_hovered = false;
    ThemedLabel* m_name;
    ThemedLabel* m_subtitle;
    ThemedLabel* m_latency;
    NodeTrafficRateText* m_rates;
    TapSurface* m_favorite;
    QWidget* m_subtitleLine;
};
