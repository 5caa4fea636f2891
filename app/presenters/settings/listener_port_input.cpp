#include "app/presenters/settings/listener_port_input.h"

std::optional<int> parseListenerPort(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    for (const QChar c : trimmed) {
        // toInt would take a sign or blanks; a port is digits only.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const int port = trimmed.toInt(&ok, 10);
    if (!ok || port < 1024 || port > 65535)
        return std::nullopt;
    return port;
}

ListenerPortInput ListenerPortInput::parse(const QString& socksText, const QString& httpText)
{
    return ListenerPortInput { parseListenerPort(socksText), parseListenerPort(httpText) };
}
