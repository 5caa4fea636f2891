#pragma once

// The banners of the connection lifecycle and the system proxy, as the layers show them.

#include <QString>

#include <functional>
#include <optional>

class QWidget;

QWidget* makeConnectionLostBanner(bool chinese, QWidget* parent);
QWidget* makeKillSwitchOverlay(bool chinese, std::function<void()> disconnect, QWidget* parent);
QWidget* makeManualProxyNotice(
    bool chinese, std::optional<int> httpPort, std::optional<int> socksPort, const std::optional<QString>& reason, QWidget* parent);
