#pragma once

// The figures and names the rule subscription pages show beyond the shared counts and sizes
// (rule_count_format.h): grouped digits, group sizes and the name a rule file suggests.

#include "app/routing/rule_sets/rule_count_format.h"

#include <QString>

// The digits with "," before every group of three from the right.
QString formatThousands(qint64 value);
// As formatRuleSize, but one decimal for MiB too.
QString formatGroupSize(qint64 bytes);

// The last segment of the path (after '/' or '\'), without a trailing .txt, .list, .conf,
// .yaml or .yml in any case; the fallback when nothing is left.
QString suggestedRuleFileName(const QString& path, const QString& fallback);
