#pragma once

// The nodes of the picker as a list model: one row a node, in the order given. Each row is
// keyed "node_card_" followed by its position counted from 1 (the "key" role). The live rates
// follow the core: a change of the rates announces the rows whose text changed, and only those.

#include "app/nodes/server_node.h"
#include "app/shell/home/home_latency.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QSet>

#include <optional>

class CoredTrafficRate;

class NodeListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        NameRole,
        SubtitleRole,
        LatencyTextRole,
        // A LatencyTone as an int.
        LatencyToneRole,
        ChosenRole,
        FavoriteRole,
        // "↑1 KB/s  ↓2.0 MB/s", empty while the node carries no traffic.
        RatesRole,
    };
    enum class LatencyTone { secondary, warning, error };

    struct Setup {
        std::optional<ServerNode> selectedNode;
        QSet<QString> favoriteNames;
        CoredTrafficRate* trafficRate = nullptr;
        LatencyFactorSource latencyFactor;
    };

    NodeListModel(QList<ServerNode> nodes, Setup setup, QObject* parent = nullptr);

    static QString latencyTextFor(const ServerNode& node, const LatencyFactorSource& factor);
    static LatencyTone latencyToneFor(const ServerNode& node, const LatencyFactorSource& factor);
    // The protocol in capitals and the rate label, when there is one.
    static QString subtitleFor(const ServerNode& node);
    static QString keyFor(int row) { return QStringLiteral("node_card_") + QString::number(row + 1); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const ServerNode& node(int row) const { return m_nodes.at(row); }
    // The row keyed so, if there is one.
    std::optional<int> rowForKey(const QString& key) const;

private:
    void refreshRates();
    QString rateTextFor(const QString& tag) const;

    QList<ServerNode> m_nodes;
    Setup m_setup;
    QString m_selectedName;
    QPointer<CoredTrafficRate> m_rates;
    // Rows by outbound tag, made on the first change of the rates (a node without an outbound
    // has none); the rates shown now, by row, only for rows that carry traffic.
    std::optional<QHash<QString, QList<int>>> m_rowsByTag;
    QHash<int, QString> m_rateText;
};
