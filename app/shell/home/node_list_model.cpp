#include "app/shell/home/node_list_model.h"

#include "app/core/cored_traffic_rate.h"
#include "app/nodes/node_identity.h"
#include "app/presenters/display_latency.h"
#include "app/shell/home/home_formats.h"
#include "app/shell/home/node_rate_label.h"
#include "app/shell/l10n/app_localizations.h"

QString NodeListModel::latencyTextFor(const ServerNode& node, const LatencyFactorSource& factor)
{
    const std::optional<qint64> latency = homeDisplayLatency(node, factor);
    if (!latency)
        return QStringLiteral("—");
    if (*latency >= 0)
        return latencyText(*latency);
    const AppLocalizations& t = AppLocalizations::of(nullptr);
    if (node.probe().probeDegraded.value_or(false))
        return t.dnsAvailableLimitedSpeedTest();
    if (node.probe().probeTargetSideFailure)
        return t.slow();
    if (node.probe().probeCertificateRejected)
        return t.latencyCertificateRejected();
    return t.timeout();
}

NodeListModel::LatencyTone NodeListModel::latencyToneFor(const ServerNode& node, const LatencyFactorSource& factor)
{
    const std::optional<qint64> latency = homeDisplayLatency(node, factor);
    if (!latency || *latency >= 0)
        return LatencyTone::secondary;
    if (node.probe().probeDegraded.value_or(false) || node.probe().probeTargetSideFailure)
        return LatencyTone::warning;
    return LatencyTone::error;
}

QString NodeListModel::subtitleFor(const ServerNode& node)
{
    QString text = node.protocol().toUpper();
    if (const auto rate = nodeRateLabel(node))
        text += QStringLiteral("  ·  ") + *rate;
    return text;
}

NodeListModel::NodeListModel(QList<ServerNode> nodes, Setup setup, QObject* parent)
    : QAbstractListModel(parent)
    , m_nodes(std::move(nodes))
    , m_setup(std::move(setup))
    , m_rates(m_setup.trafficRate)
{
    if (m_setup.selectedNode)
        m_selectedName = m_setup.selectedNode->name();
    if (m_rates) {
        connect(m_rates, &CoredTrafficRate::ratesChanged, this, &NodeListModel::refreshRates);
        if (!m_rates->rates().isEmpty())
            refreshRates();
    }
}

int NodeListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_nodes.size());
}

QHash<int, QByteArray> NodeListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(KeyRole, "key");
    names.insert(NameRole, "name");
    names.insert(SubtitleRole, "subtitle");
    names.insert(LatencyTextRole, "latencyText");
    names.insert(LatencyToneRole, "latencyTone");
    names.insert(ChosenRole, "chosen");
    names.insert(FavoriteRole, "favorite");
    names.insert(RatesRole, "rates");
    return names;
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const int row = index.row();
    const ServerNode& node = m_nodes.at(row);
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return node.name();
    case KeyRole:
        return keyFor(row);
    case SubtitleRole:
        return subtitleFor(node);
    case LatencyTextRole:
        return latencyTextFor(node, m_setup.latencyFactor);
    case LatencyToneRole:
        return int(latencyToneFor(node, m_setup.latencyFactor));
    case ChosenRole:
        return !m_selectedName.isNull() && node.name() == m_selectedName;
    case FavoriteRole:
        return m_setup.favoriteNames.contains(node.name());
    case RatesRole:
        return m_rateText.value(row);
    case Qt::AccessibleTextRole:
        return QStringLiteral("Select ") + node.name();
    case Qt::AccessibleDescriptionRole:
        return !m_selectedName.isNull() && node.name() == m_selectedName ? QStringLiteral("selected") : QString();
    default:
        return {};
    }
}

std::optional<int> NodeListModel::rowForKey(const QString& key) const
{
    static const QString prefix = QStringLiteral("node_card_");
    if (!key.startsWith(prefix))
        return std::nullopt;
    bool ok = false;
    const int position = QStringView(key).mid(prefix.size()).toInt(&ok);
    if (!ok || position < 1 || position > rowCount() || keyFor(position - 1) != key)
        return std::nullopt;
    return position - 1;
}

QString NodeListModel::rateTextFor(const QString& tag) const
{
    if (!m_rates)
        return {};
    const auto rate = m_rates->rateFor(tag);
    if (!rate || (rate->uploadRate == 0 && rate->downloadRate == 0))
        return {};
    return QStringLiteral("↑") + formatByteRate(rate->uploadRate) + QStringLiteral("  ↓") + formatByteRate(rate->downloadRate);
}

void NodeListModel::refreshRates()
{
    if (!m_rowsByTag) {
        if (!m_rates || m_rates->rates().isEmpty())
            return; // nothing to show yet, and nothing shown
        m_rowsByTag.emplace();
        for (int row = 0; row < m_nodes.size(); ++row) {
            try {
                (*m_rowsByTag)[outboundTagForNode(m_nodes.at(row))].append(row);
            } catch (...) {
                // A node without a description has no outbound, so no rates either.
            }
        }
    }
    QHash<int, QString> now;
    if (m_rates) {
        for (const auto& [tag, rate] : m_rates->rates()) {
            const auto rows = m_rowsByTag->constFind(tag);
            if (rows == m_rowsByTag->cend())
                continue;
            const QString text = rateTextFor(tag);
            if (text.isEmpty())
                continue;
            for (int row : *rows)
                now.insert(row, text);
        }
    }
    QList<int> changed;
    for (auto it = now.cbegin(); it != now.cend(); ++it)
        if (m_rateText.value(it.key()) != it.value())
            changed.append(it.key());
    for (auto it = m_rateText.cbegin(); it != m_rateText.cend(); ++it)
        if (!now.contains(it.key()))
            changed.append(it.key());
    m_rateText = std::move(now);
    for (int row : changed)
        emit dataChanged(index(row), index(row), { RatesRole });
}
