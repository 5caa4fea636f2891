#pragma once

// How the home page and the node rows write durations and rates.

#include <QString>

// "hh:mm:ss", every part at least two digits; hours are not capped (123:04:05).
QString formatUptime(qint64 seconds);
// A rate given in MiB per second: "0 B/s", "524 B/s", "512 KB/s", "2.0 MB/s".
QString formatTrafficRate(double mibPerSecond);
// A rate given in bytes per second: "1023 B/s", "1 KB/s", "1.0 MB/s".
QString formatByteRate(double bytesPerSecond);
