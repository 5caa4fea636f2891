#pragma once

// What covers the root shell's content area; the order is the sub-page view's index.

#include <QString>

enum class SubPage {
    none,
    deviceManagement,
    orderHistory,
    tools,
    checkout,
    planCatalog,
    connectionHistory,
    ruleSubscription,
    bundleRuntimeDetails,
    customerService,
};

// "SubPage." followed by the value's name.
QString toString(SubPage page);
