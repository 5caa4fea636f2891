#include "app/core/lane_swap_result.h"

#include <QRegularExpression>

OutboundSwapResult LaneSwapResult::fromCode(qint64 code, const QString& errorText)
{
    if (code >= 0)
        return OutboundSwapResult::applied(code);
    if (code != -1)
        return OutboundSwapResult::failed(code);
    static const QString prefix = QStringLiteral("swap_outbounds:");
    if (errorText.startsWith(prefix)) {
        static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._-]+(?::[A-Za-z0-9._-]+)?"));
        const QRegularExpressionMatch match = pattern.match(errorText.mid(prefix.size()));
        if (match.hasMatch())
            return OutboundSwapResult::error(match.captured(0));
    }
    return OutboundSwapResult::error(QStringLiteral("unknown"));
}
