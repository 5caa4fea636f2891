#include "app/core/outbound_swap_result.h"

QString OutboundSwapResult::caseName() const
{
    switch (m_kind) {
    case Kind::applied:
        return QStringLiteral("applied");
    case Kind::error:
        return QStringLiteral("error");
    case Kind::failed:
        return QStringLiteral("failed");
    case Kind::unsupported:
        break;
    }
    return QStringLiteral("unsupported");
}
