#include "app/presenters/sub_page.h"

QString toString(SubPage page)
{
    static const char* const names[] = { "none", "deviceManagement", "orderHistory", "tools", "checkout", "planCatalog",
        "connectionHistory", "ruleSubscription", "bundleRuntimeDetails", "customerService" };
    return QStringLiteral("SubPage.") + QLatin1String(names[static_cast<int>(page)]);
}
