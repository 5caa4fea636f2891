#pragma once

#include "app/runtime/json.h"

// One "plan.list" item under one set of keys ("month_price" from "month_price" or "month",
// ... "transfer_enable" from "transfer_enable" or "transfer", 0 without either), in a fixed
// order, each the first present non-null source value, else null; other keys dropped.
Json normalizePlanItem(const Json& item);
