#pragma once

// The restore of a stored desktop proxy record written on macOS: per network service, the
// SOCKS, HTTP and HTTPS proxies, the bypass domains and the automatic-proxy switches go
// back through networksetup, and only where the live setting still points at the client's
// local listeners.
//
// Threads: main thread; the commands run one after another.

#include "app/runtime/json.h"
#include "app/system_net/system_command_runner.h"
#include "app/system_net/windows_proxy/owned_ports.h"

#include <qcoro/qcorotask.h>

#include <optional>

class MacosProxyRestore {
public:
    struct ProxyState {
        bool enabled = false;
        std::optional<QString> server;
        std::optional<int> port;
    };
    struct AutoSwitches {
        bool pacEnabled = false;
        QString pacUrl;
        bool discoveryEnabled = false;
    };

    explicit MacosProxyRestore(SystemCommandRunner& commands);

    // Fails with a state error for a snapshot without proxy services, a switch that does not
    // read back as on, or a failing networksetup.
    QCoro::Task<void> restore(Json snapshot, OwnedPorts current);

    static ProxyState parseProxyState(const QString& output);
    // Throws SystemNetFormatError "Cannot read macOS automatic proxy switches".
    static AutoSwitches parseAutoSwitches(const QString& autoProxyUrlOutput, const QString& discoveryOutput);
    static QStringList parseBypassDomains(const QString& output);
    // None when the live list is exactly the owned one (as sets), else the difference text.
    static std::optional<QString> bypassOwnershipDifference(const QStringList& live, const QStringList& owned);

private:
    QCoro::Task<QString> networksetup(QStringList arguments);

    SystemCommandRunner& m_commands;
};
