/*
 * Turns a parsed JSON value into the pair of proxy ports, or throws. The platform is checked
 * before the ports, so a foreign or malformed record is reported as missing rather than as having
 * a bad port.
 */
#include "app/core/windows_proxy_recovery_owner.h"

#include "app/core/core_document_readers.h"
#include "app/core/core_errors.h"

WindowsProxyRecoveryOwner WindowsProxyRecoveryOwner::parse(const Json& value)
{
    const Json* platform = CoreDocument::member(value, "platform");
    if (!value.is_object() || !platform || *platform != "windows")
        throw CoreFormatError(QStringLiteral("Missing Windows proxy recovery owner"));
    const std::optional<qint64> http = CoreDocument::optionalInt(CoreDocument::member(value, "httpPort"));
    const std::optional<qint64> socks = CoreDocument::optionalInt(CoreDocument::member(value, "socksPort"));
    // The range is tested on the 64-bit value, so the narrowing to int below cannot lose digits;
    // an absent port fails as well.
    auto valid = [](const std::optional<qint64>& port) { return port && *port >= 1 && *port <= 65535; };
    if (!valid(http) || !valid(socks))
        throw CoreFormatError(QStringLiteral("Invalid Windows proxy recovery owner port"));
    return { int(*http), int(*socks) };
}
