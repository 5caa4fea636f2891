#include "app/system_net/lan/lan_proxy_credentials.h"

#include "app/platform/crypto.h"

QString base32NoPadding(const QByteArray& bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    quint32 buffer = 0;
    int bits = 0;
    for (const char byte : bytes) {
        buffer = (buffer << 8) | static_cast<quint8>(byte);
        bits += 8;
        while (bits >= 5) {
            out += QLatin1Char(kAlphabet[(buffer >> (bits - 5)) & 0x1F]);
            bits -= 5;
        }
    }
    if (bits > 0)
        out += QLatin1Char(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
    return out;
}

QString generateLanProxyPassword()
{
    return base32NoPadding(Crypto::randomBytes(16));
}

LanProxyCredentials LanProxyCredentials::generate()
{
    return { QString::fromLatin1(kDefaultUser), generateLanProxyPassword() };
}
