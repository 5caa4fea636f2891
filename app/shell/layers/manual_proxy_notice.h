#pragma once

// The notice while connected with a system proxy that is not (or no longer) the client's:
// an amber card across the top with an information icon, the title, the body with the local
// endpoints to set by hand, and the reason. It has no controls; its host removes it.

#include "app/shell/kit/rounded_box.h"

#include <optional>

class ManualProxyNotice : public RoundedBox {
    Q_OBJECT
public:
    static constexpr QRgb kFill = 0xFFB37B00;

    ManualProxyNotice(bool isChinese, std::optional<int> httpPort, std::optional<int> socksPort, const std::optional<QString>& reason,
        QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    static QString title(bool chinese);
    // "HTTP 127.0.0.1:<http>" and " · SOCKS 127.0.0.1:<socks>"; empty without the HTTP port.
    static QString endpoints(std::optional<int> httpPort, std::optional<int> socksPort);
    static QString body(bool chinese, std::optional<int> httpPort, std::optional<int> socksPort);
    // "Reason: <trimmed reason>"; none for a blank or missing reason.
    static std::optional<QString> reasonLine(bool chinese, const std::optional<QString>& reason);
};
