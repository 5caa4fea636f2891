#pragma once

// The decrypted end of a "twlog1" file: at most maxBytes from its end, the first line dropped
// when the read began inside the file (it may be the end of a cut record), every readable,
// non-empty record kept, joined with "\n". "" when there is nothing or on any error.
//
// Threads: pure; runs on a worker.

#include <QByteArray>
#include <QString>

class LogTail {
public:
    static constexpr qint64 kDebugLogBytes = 196'608; // 192 KiB
    static constexpr qint64 kErrorJournalBytes = 131'072; // 128 KiB

    enum class Decoding { utf8, latin1 };

    static QString read(const QString& path, const QByteArray& key, qint64 maxBytes, Decoding decoding);
};
