#pragma once

// The time texts of the rule screens; counts and sizes come from rule_count_format.h.

#include "app/routing/rule_sets/rule_count_format.h"

#include <QString>

// Seconds since 1970 as local "yyyy-MM-dd HH:mm"; "—" below 1.
QString formatRuleTime(qint64 seconds);
