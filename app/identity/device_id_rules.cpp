#include "app/identity/device_id_rules.h"

#include "app/platform/crypto.h"

namespace DeviceIdRules {

QString cleanDeviceId(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() <= 0x1f || c.unicode() == 0x7f)
            continue;
        out.append(c);
    }
    return out.trimmed();
}

bool isPlaceholderHardwareUuid(const QString& uuid)
{
    const QString value = uuid.trimmed().toUpper();
    if (value.isEmpty())
        return false;
    if (value == QLatin1String("03000200-0400-0500-0006-000700080009") || value == QLatin1String("00020003-0004-0005-0006-000700080009"))
        return true;
    QString digits = value;
    digits.remove(QLatin1Char('-'));
    if (digits.size() != 32)
        return false;
    return digits == QString(32, QLatin1Char('0')) || digits == QString(32, QLatin1Char('F'));
}

QString derivedDeviceId(const QString& uuid, const QString& hardwareHash)
{
    const QByteArray digest = Crypto::sha256((uuid + QLatin1Char(':') + hardwareHash).toUtf8());
    return Crypto::hex(digest).left(32);
}

QString randomUuid()
{
    QByteArray b = Crypto::randomBytes(16);
    b[6] = char((static_cast<quint8>(b[6]) & 0x0f) | 0x40);
    b[8] = char((static_cast<quint8>(b[8]) & 0x3f) | 0x80);
    const QString h = Crypto::hex(b);
    return h.mid(0, 8) + QLatin1Char('-') + h.mid(8, 4) + QLatin1Char('-') + h.mid(12, 4) + QLatin1Char('-') + h.mid(16, 4)
        + QLatin1Char('-') + h.mid(20, 12);
}

} // namespace DeviceIdRules
