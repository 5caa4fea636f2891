#pragma once

// Amounts of data as the user reads them, the same rule in every screen: binary steps
// (1 KB is 1,024 bytes, 1 MB is 1,048,576 bytes) written B, KB, MB, GB and TB, a blank
// before the unit, three significant digits (two decimals below 10, one below 100, none
// above) with trailing zeros dropped: 512 B, 9.38 MB, 37.5 GB, 100 GB, 1.5 TB.

#include <QString>

inline constexpr double kBytesPerMiB = 1048576.0;
inline constexpr double kBytesPerGiB = 1073741824.0;

// Nothing, a negative amount and one that is not a number all read "0 B".
QString formatDataSize(double bytes);

// The same with "/s": 0 B/s, 512 KB/s, 2.04 MB/s.
QString formatDataRate(double bytesPerSecond);
