#pragma once

// The short numbers of the rule screens: entry counts and byte sizes.

#include <QString>

// 999 → "999", 1234 → "1.2k", 2500000 → "2.50M".
QString formatCompactCount(qint64 count);
// 1023 → "1023 B", 1536 → "1.5 KB", 1048576 → "1.00 MB".
QString formatRuleSize(qint64 bytes);
