// What a successful connect refreshes for the routing screens: the core's outbound families
// and, when the routing rules changed since the last connect, their geo tags against what the
// running core has loaded. Neither may fail the connect.

#include "app/connection/connect_sequence.h"

#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"

void ConnectSequence::refreshRoutingViews()
{
    if (m_n.refreshOutboundFamily) {
        try {
            m_n.refreshOutboundFamily();
        } catch (...) {
            appLog(QStringLiteral("[KilnCore] outbound_family refresh failed: ") + describeException(std::current_exception())
                + QStringLiteral(" (non-fatal)"));
        }
    }
    if (!m_n.currentRules || !m_n.diffPanelTags)
        return;
    try {
        std::optional<AirportRuleSnapshot> rules = m_n.currentRules();
        if (rules && rules != m_lastGeoSnapshot) {
            m_n.diffPanelTags(*rules);
            m_lastGeoSnapshot = std::move(rules);
        }
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] geo capability diff refresh failed: ") + describeException(std::current_exception())
            + QStringLiteral(" (non-fatal)"));
    }
}
