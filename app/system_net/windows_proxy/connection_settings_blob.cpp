#include "app/system_net/windows_proxy/connection_settings_blob.h"

#include "app/system_net/windows_proxy/proxy_server_entries.h"
#include "app/system_net/windows_proxy/windows_proxy_settings.h"

#include <QtEndian>

namespace ConnectionSettingsBlob {

std::optional<quint32> flags(const QByteArray& blob)
{
    if (blob.size() < 16)
        return std::nullopt;
    return qFromLittleEndian<quint32>(blob.constData() + 8);
}

std::optional<QString> server(const QByteArray& blob)
{
    if (blob.size() < 16)
        return std::nullopt;
    const quint32 length = qFromLittleEndian<quint32>(blob.constData() + 12);
    if (length == 0 || static_cast<quint64>(blob.size()) < 16ull + length)
        return std::nullopt;
    return QString::fromLatin1(blob.constData() + 16, static_cast<qsizetype>(length));
}

bool advertisesOwnedProxy(const QByteArray& blob, OwnedPorts ports)
{
    const auto bits = flags(blob);
    if (!bits || !(*bits & WindowsProxySettings::kProxy))
        return false;
    const auto text = server(blob);
    return text && !text->trimmed().isEmpty() && proxyServerPointsToOwnedPorts(*text, ports);
}

std::optional<QByteArray> clearProxy(const QByteArray& blob)
{
    const auto bits = flags(blob);
    if (!bits || !(*bits & WindowsProxySettings::kProxy))
        return std::nullopt;
    QByteArray patched = blob;
    patched[8] = static_cast<char>((static_cast<quint8>(blob[8]) & 0xFC) | 0x01);
    const quint32 counter = qFromLittleEndian<quint32>(blob.constData() + 4);
    qToLittleEndian<quint32>(counter + 1u, patched.data() + 4);
    return patched;
}

} // namespace ConnectionSettingsBlob
