#include "app/presenters/tools/network_probes.h"

#include "app/platform/connectivity_source.h"
#include "app/platform/host_lookup.h"
#include "app/platform/network_interfaces.h"
#include "app/runtime/exception_message.h"
#include "app/runtime/timeout.h"
#include "app/transport/http_downloads.h"

#include <algorithm>

using namespace std::chrono_literals;

std::optional<QList<ConnectionKind>> readConnectionTypes(ConnectivitySource& source)
{
    QStringList names;
    try {
        names = source.activeConnectionKinds();
    } catch (const AppError&) {
        return std::nullopt;
    }
    QList<ConnectionKind> kinds;
    for (const QString& name : names) {
        static const QList<std::pair<QLatin1String, ConnectionKind>> known = {
            { QLatin1String("bluetooth"), ConnectionKind::bluetooth },
            { QLatin1String("wifi"), ConnectionKind::wifi },
            { QLatin1String("ethernet"), ConnectionKind::ethernet },
            { QLatin1String("mobile"), ConnectionKind::mobile },
            { QLatin1String("none"), ConnectionKind::none },
            { QLatin1String("vpn"), ConnectionKind::vpn },
        };
        ConnectionKind kind = ConnectionKind::other;
        for (const auto& [text, value] : known)
            if (name == text)
                kind = value;
        kinds << kind;
    }
    return kinds;
}

QList<ConnectionKind> describedConnectionKinds(const QList<ConnectionKind>& kinds)
{
    if (kinds.isEmpty() || kinds.contains(ConnectionKind::none))
        return { ConnectionKind::none };
    QList<ConnectionKind> distinct;
    for (ConnectionKind kind : kinds)
        if (!distinct.contains(kind))
            distinct << kind;
    return distinct;
}

QStringList listLocalIpv4(NetworkInterfaces& interfaces)
{
    QStringList addresses = interfaces.ipv4Addresses();
    addresses.sort();
    addresses.removeDuplicates();
    return addresses;
}

bool isPrivateIpv4(const QString& address)
{
    if (address.startsWith(QLatin1String("10.")) || address.startsWith(QLatin1String("192.168.")))
        return true;
    if (address.startsWith(QLatin1String("172."))) {
        const QStringList parts = address.split(QLatin1Char('.'));
        if (parts.size() < 2)
            return false;
        const int second = parts[1].toInt(); // unreadable: 0
        return second >= 16 && second <= 31;
    }
    return false;
}

bool looksLikePermissionError(const QString& text)
{
    const QString lower = text.toLower();
    // The Windows phrases, and those of Linux resolvers and polkit.
    static const char* const phrases[] = { "access is denied", "permission denied", "operation not permitted", "requires elevation",
        "run as administrator", "not permitted", "access denied", "authentication required" };
    return std::any_of(
        std::begin(phrases), std::end(phrases), [&lower](const char* phrase) { return lower.contains(QLatin1String(phrase)); });
}

QCoro::Task<std::optional<QString>> fetchPublicIp(QString serviceUrl, Clock& clock)
{
    DownloadRequest request;
    request.url = QUrl(serviceUrl);
    request.connectTimeout = 4s;
    request.headTimeout = 5s;
    request.idleTimeout = 5s;
    request.timeout = 15s;
    // An address is a few dozen bytes; anything much longer is not one.
    request.sizeCap = 1024;
    request.redirects = DownloadRedirects::noDowngrade;
    request.clock = &clock;
    std::optional<QString> address;
    try {
        QCoro::Task<DownloadReply> fetching = HttpDownloads::fetch(std::move(request));
        const DownloadReply reply = co_await std::move(fetching);
        const QString text = QString::fromUtf8(reply.body).trimmed();
        if (reply.status == 200 && !text.isEmpty())
            address = text;
    } catch (...) {
        address.reset();
    }
    co_return address;
}

QCoro::Task<HostLookupOutcome> lookupWithin(HostLookup& lookup, QString name, Duration limit, Clock& clock)
{
    HostLookupOutcome outcome;
    const Duration started = clock.monotonicNow();
    try {
        const Future<QStringList> found = withTimeout(lookup.lookup(name), limit, clock);
        outcome.addresses = co_await found;
    } catch (const TimeoutError&) {
        outcome.error = QStringLiteral("lookup timed out after ")
            + QString::number(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + QStringLiteral(" s");
    } catch (...) {
        outcome.error = exceptionMessage(std::current_exception(), QStringLiteral("lookup failed"));
    }
    if (outcome.error)
        outcome.addresses.clear();
    outcome.elapsedMs = (clock.monotonicNow() - started).count();
    co_return outcome;
}

int wifiSecurityScore(bool publicIpKnown, bool dnsOk, const QStringList& localAddresses)
{
    int score = publicIpKnown ? 100 : 80;
    if (!dnsOk)
        score -= 20;
    if (localAddresses.isEmpty())
        score -= 20;
    else if (!std::all_of(localAddresses.begin(), localAddresses.end(), isPrivateIpv4))
        score -= 30;
    return score;
}

WifiRisk wifiRiskOf(int score)
{
    if (score < 65)
        return WifiRisk::high;
    if (score < 85)
        return WifiRisk::medium;
    return WifiRisk::low;
}
