#pragma once

// The work of the network diagnosis, the Wi-Fi security check and the DNS cache flush: what
// each card reports, gathered from the platform's connectivity service, interface listing,
// resolver and resolver cache, and the public IP echo service.
//
// Threads: main thread.

#include "app/presenters/tools/network_probes.h"
#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class ConnectivitySource;
struct DnsFlushCommand;
class DnsCacheControl;
class HostLookup;
class NetworkInterfaces;
class ProcessLauncher;

struct ProcessRunResult {
    bool ok = false; // exit code 0
    QString command;
    QString output;
};

struct DnsFlushResult {
    bool supported = false; // the machine has a resolver cache this client can flush
    bool ok = false;
    QString command;
    QString output;
    bool permissionIssue = false;
};

struct NetworkDiagnosis {
    std::optional<QList<ConnectionKind>> kinds; // none: the platform cannot tell
    QStringList localAddresses;
    std::optional<QString> publicIp;
    HostLookupOutcome dns; // the test host's lookup (4 s)
    QDateTime time; // local
};

struct WifiSecurityCheck {
    enum class Kind { checked, notWifi, unsupported };
    Kind kind = Kind::checked;
    QStringList localAddresses;
    std::optional<QString> publicIp;
    bool dnsOk = false;
    int score = 0;
    WifiRisk risk = WifiRisk::high;
};

class NetworkChecks {
public:
    struct Dependencies {
        ConnectivitySource* connectivity = nullptr;
        NetworkInterfaces* interfaces = nullptr;
        HostLookup* lookup = nullptr;
        ProcessLauncher* launcher = nullptr;
        DnsCacheControl* dnsCache = nullptr;
        Clock* clock = nullptr;
    };

    static constexpr Duration kDiagnosisLookupLimit = std::chrono::seconds(4);
    static constexpr Duration kWifiLookupLimit = std::chrono::seconds(4);
    static constexpr Duration kLookupLimit = std::chrono::seconds(5);
    static constexpr Duration kFlushLimit = std::chrono::seconds(8);

    explicit NetworkChecks(Dependencies deps);

    QCoro::Task<NetworkDiagnosis> diagnose(QString testHost, QString publicIpService);
    // Sends nothing when the connection is not Wi-Fi or its kind cannot be read.
    QCoro::Task<WifiSecurityCheck> checkWifi(QString testHost, QString publicIpService);
    QCoro::Task<HostLookupOutcome> lookup(QString name, Duration limit);

    // Runs the machine's flush command for at most 8 s (killed then, output "timeout").
    QCoro::Task<ProcessRunResult> runDnsFlushCommand(DnsFlushCommand command);
    QCoro::Task<DnsFlushResult> flushDnsCache();

private:
    Dependencies m_deps;
};
