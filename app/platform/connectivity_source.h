#pragma once

// The kinds of the machine's active network connections, as the connectivity plugin of a
// desktop toolkit reports them: "wifi", "ethernet", "mobile", "vpn", "bluetooth", "other",
// or "none" when nothing is connected.
//
// Threads: main thread (the Linux implementation sits on QNetworkInformation).

#include <QStringList>

class ConnectivitySource {
public:
    virtual ~ConnectivitySource() = default;

    // Throws AppError("connectivity_unavailable") when the platform cannot tell.
    virtual QStringList activeConnectionKinds() = 0;

    static ConnectivitySource& system();
    // NetworkManager's view: every active connection's kind, VPNs included. Throws
    // connectivity_unavailable where NetworkManager does not run.
    static ConnectivitySource& networkManager();
};
