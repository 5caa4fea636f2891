/*
 * Resolves the node to an outbound tag once, at construction, then looks that tag up again on each
 * ratesChanged signal, rebuilding the text and the label's visibility from it.
 */
#include "app/shell/home/node_traffic_rate_text.h"

#include "app/core/cored_traffic_rate.h"
#include "app/nodes/node_identity.h"
#include "app/shell/home/home_formats.h"

NodeTrafficRateText::NodeTrafficRateText(const ServerNode& node, CoredTrafficRate* rates, QWidget* parent)
    : ThemedLabel(QString(), role::of(&AppColors::textSecondary), 12, 400, parent)
    , m_rates(rates)
{
    setObjectName(QStringLiteral("node_traffic_rate"));
    try {
        m_tag = outboundTagForNode(node);
    } catch (...) {
        // A node without a description has no outbound, so no rates either.
    }
    if (m_rates)
        connect(m_rates, &CoredTrafficRate::ratesChanged, this, &NodeTrafficRateText::refresh);
    // Sets the first state without waiting for a signal; with no tag or no rates object the label
    // starts hidden.
    refresh();
}

void NodeTrafficRateText::setRoomForRates(bool room)
{
    m_room = room;
    applyVisibility();
}

void NodeTrafficRateText::applyVisibility()
{
    // Room and text are both needed, so setRoomForRates(true) leaves an idle node's label hidden.
    if (!m_room || m_text.isEmpty())
        hide();
    else if (parentWidget()) // without a parent, showing would open a window of its own
        show();
}

void NodeTrafficRateText::refresh()
{
    m_text.clear();
    if (m_rates && !m_tag.isEmpty()) {
        // One moving direction is enough: 0 up and 2048 down still prints both.
        if (const auto rate = m_rates->rateFor(m_tag); rate && (rate->uploadRate != 0 || rate->downloadRate != 0))
            m_text = QStringLiteral("↑") + formatByteRate(rate->uploadRate) + QStringLiteral("  ↓") + formatByteRate(rate->downloadRate);
    }
    setText(m_text);
    applyVisibility();
}
