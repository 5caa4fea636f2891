#include "app/system_net/windows_proxy/windows_proxy_recovery_owner.h"

#include "app/runtime/json_readers.h"
#include "app/system_net/system_net_errors.h"

std::optional<int> readProxyOwnerPort(const Json* value)
{
    if (!value)
        return std::nullopt;
    qint64 port = 0;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > 65535u)
            return std::nullopt;
        port = value->get<std::int64_t>();
    } else if (value->is_string()) {
        const QString text = toQString(value->get<std::string>());
        bool ok = false;
        for (const QChar c : text) {
            if (!c.isDigit() || c.unicode() > 0x7F)
                return std::nullopt;
        }
        port = text.toLongLong(&ok);
        if (!ok)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (port < 1 || port > 65535)
        return std::nullopt;
    return static_cast<int>(port);
}

OwnedPorts parseWindowsProxyRecoveryOwner(const Json& value)
{
    const Json* platform = value.is_object() ? jsonEntry(value, "platform") : nullptr;
    if (!platform || !platform->is_string() || platform->get<std::string>() != "windows")
        throw SystemNetFormatError(QStringLiteral("Missing Windows proxy recovery owner"));
    const auto http = readProxyOwnerPort(jsonEntry(value, "httpPort"));
    const auto socks = readProxyOwnerPort(jsonEntry(value, "socksPort"));
    if (!http || !socks)
        throw SystemNetFormatError(QStringLiteral("Invalid Windows proxy recovery owner port"));
    return OwnedPorts { *http, *socks };
}
