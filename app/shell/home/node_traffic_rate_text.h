#pragma once

// The live upload and download rate of one node ("↑1 KB/s  ↓2.0 MB/s"), following the core's
// per-outbound rates. Takes no room while the node carries no traffic.

#include "app/nodes/server_node.h"
#include "app/shell/kit/themed_label.h"

#include <QPointer>

class CoredTrafficRate;

class NodeTrafficRateText : public ThemedLabel {
    Q_OBJECT
public:
    NodeTrafficRateText(const ServerNode& node, CoredTrafficRate* rates, QWidget* parent = nullptr);

    // Empty while the node has no entry or both its rates are 0.
    QString rateText() const { return m_text; }
    // The row hides the rates on narrow subtitle lines.
    void setRoomForRates(bool room);

private:
    void refresh();
    void applyVisibility();

    QString m_tag;
    QPointer<CoredTrafficRate> m_rates;
    QString m_text;
    bool m_room = true;
};
