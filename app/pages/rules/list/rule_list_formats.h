#pragma once

// The figures and names the rule subscription pages show: compact counts, sizes, the key of
// a default group and the name a rule file suggests for its group.

#include <QString>

// Below 1,000 the integer; up to 999,999 thousands with one decimal and "k"; above that
// millions with two decimals and "M".
QString formatCompactCount(qint64 value);
// " B" below 1 KiB, KiB with one decimal and " KB" below 1 MiB, MiB with two decimals and " MB".
QString formatRuleSize(qint64 bytes);
// The digits with "," before every group of three from the right.
QString formatThousands(qint64 value);
// As formatRuleSize, but one decimal for MiB too.
QString formatGroupSize(qint64 bytes);

// The last segment of the path (after '/' or '\'), without a trailing .txt, .list, .conf,
// .yaml or .yml in any case; "导入规则" when nothing is left.
QString suggestedRuleFileName(const QString& path);
