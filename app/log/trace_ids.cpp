#include "app/log/trace_ids.h"

#include "app/platform/crypto.h"

#include <QRegularExpression>

QString newTraceId()
{
    QByteArray bytes = Crypto::randomBytes(16);
    bytes[6] = char((bytes[6] & 0x0F) | 0x40);
    bytes[8] = char((bytes[8] & 0x3F) | 0x80);
    const QString hex = Crypto::hex(bytes);
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) + QLatin1Char('-') + hex.mid(16, 4)
        + QLatin1Char('-') + hex.mid(20);
}

QString labelledTraceId(const QString& label)
{
    static const QRegularExpression others(QStringLiteral("[^a-z0-9_-]+"));
    static const QRegularExpression edges(QStringLiteral("^-+|-+$"));
    QString slug = label.toLower();
    slug.replace(others, QStringLiteral("-"));
    slug.remove(edges);
    if (slug.size() > 48) {
        slug = slug.left(48);
        slug.remove(edges);
    }
    const QString id = newTraceId();
    return slug.isEmpty() ? id : slug + QLatin1Char('-') + id;
}
