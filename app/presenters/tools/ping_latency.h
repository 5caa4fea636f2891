#pragma once

// The latency in the output of the system's ping program: the first reply's time, else the
// summary's average, followed by " ms"; none when the output holds neither. Reads the
// outputs of Windows ping (English and Chinese, also Chinese output decoded with the wrong
// code page) and of Linux ping, whose closing statistics line ("4 packets transmitted, 0
// received, 100% packet loss, time 3003ms") is the run's length, not a latency.

#include <QString>

#include <optional>

std::optional<QString> parsePingLatency(const QString& output);
