#pragma once

// The number, size and time texts of the rule screens.

#include <QString>

// Below 1,000 the number; from 1,000,000 millions with two decimals and "M"; else thousands
// with one decimal and "k".
QString formatCompactCount(qint64 count);
// Below 1024 "N B"; from 1 MiB "x.xx MB"; else "x.x KB".
QString formatBlobSize(qint64 bytes);
// Seconds since 1970 as local "yyyy-MM-dd HH:mm"; "—" below 1.
QString formatRuleTime(qint64 seconds);
