#include "app/log/log_tail.h"

#include "app/log/log_record.h"

#include <QFile>
#include <QStringList>

#include <algorithm>

QString LogTail::read(const QString& path, const QByteArray& key, qint64 maxBytes, Decoding decoding)
{
    try {
        QFile file(path);
        if (!file.exists() || file.size() < 1 || !file.open(QIODevice::ReadOnly))
            return {};
        const qint64 offset = std::max<qint64>(0, file.size() - maxBytes);
        if (!file.seek(offset))
            return {};
        const QByteArray chunk = file.readAll();
        file.close();
        const QString text = decoding == Decoding::utf8 ? QString::fromUtf8(chunk) : QString::fromLatin1(chunk);
        QStringList pieces = text.split(QLatin1Char('\n'));
        if (offset > 0 && !pieces.isEmpty())
            pieces.removeFirst();
        QStringList kept;
        for (const QString& piece : pieces) {
            const QString line = piece.trimmed();
            if (line.isEmpty())
                continue;
            const std::optional<QString> opened = decryptLogRecord(line, key);
            if (opened && !opened->isEmpty())
                kept << *opened;
        }
        return kept.join(QLatin1Char('\n'));
    } catch (...) {
        return {};
    }
}
