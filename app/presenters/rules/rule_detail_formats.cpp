#include "app/presenters/rules/rule_detail_formats.h"

#include <QDateTime>

QString formatRuleTime(qint64 seconds)
{
    if (seconds < 1)
        return QStringLiteral("—");
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}
