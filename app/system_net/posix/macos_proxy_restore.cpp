/*
 * Puts saved macOS proxy settings back, service by service, by running networksetup and parsing
 * its text output. restore() handles the automatic switches first, then the SOCKS, HTTP and HTTPS
 * proxies, then the bypass domains. Before each change it reads the live setting and skips the
 * service if that no longer matches what the client had set. The static parsers turn command
 * output into values for those comparisons, and the helpers at the top read the JSON snapshot
 * tolerantly, so a missing or mistyped field becomes a default.
 */
#include "app/system_net/posix/macos_proxy_restore.h"

#include "app/log/secure_logger.h"
#include "app/runtime/json_readers.h"
#include "app/system_net/system_net_errors.h"

#include <QRegularExpression>
#include <QSet>

namespace {

const QString kMacosProxyRestoreLog = QStringLiteral("[KilnCore] ");

// Accepts a JSON integer or text holding one: 1080 and " 1080 " both give 1080. Fractions, other
// text and a missing value give none, which restore() turns into 0.
std::optional<int> integerOf(const Json* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_integer())
        return static_cast<int>(value->get<std::int64_t>());
    if (value->is_string()) {
        bool ok = false;
        const int parsed = toQString(value->get<std::string>()).trimmed().toInt(&ok);
        if (ok)
            return parsed;
    }
    return std::nullopt;
}

QString macosProxyRestoreTextOf(const Json& object, const char* key)
{
    const auto text = jsonString(jsonEntry(object, key));
    return text ? toQString(*text) : QString();
}

// A JSON true is required; the text "true" or the number 1 reads as false, so a malformed entry
// does not switch anything on.
bool boolOf(const Json& object, const char* key)
{
    const Json* value = jsonEntry(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

// A missing key, a value that is not an array and an empty array all give null, so callers need a
// single test.
const Json* nonEmptyList(const Json& snapshot, const char* key)
{
    const Json* list = jsonEntry(snapshot, key);
    return list && list->is_array() && !list->empty() ? list : nullptr;
}

QStringList texts(const Json* list)
{
    QStringList out;
    if (list && list->is_array()) {
        for (const Json& item : *list) {
            if (item.is_string())
                out << toQString(item.get<std::string>());
        }
    }
    return out;
}

// The argument list of one networksetup call, built outside any coroutine frame.
template <typename... Texts> QStringList args(const Texts&... texts)
{
    return QStringList { QString(texts)... };
}

// The match is exact: a disabled proxy, the name "localhost" or another port fails it. An absent
// port never equals a number, so incomplete output also counts as not owned.
bool pointsAtLoopback(const MacosProxyRestore::ProxyState& state, int port)
{
    return state.enabled && state.server == QStringLiteral("127.0.0.1") && state.port == port;
}

} // namespace

MacosProxyRestore::MacosProxyRestore(SystemCommandRunner& commands)
    : m_commands(commands)
{
}

QCoro::Task<QString> MacosProxyRestore::networksetup(QStringList arguments)
{
    QMap<QString, QString> environment;
    // The parsers below look for English words such as "Enabled:" and "Yes", so the tool is run in
    // the C locale.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    const ProcessOutput output = co_await m_commands.run(
        QStringLiteral("networksetup"), arguments, QStringLiteral("macOS network proxy configuration"), environment);
    co_return decodeCommandOutput(output.standardOutput);
}

MacosProxyRestore::ProxyState MacosProxyRestore::parseProxyState(const QString& output)
{
    ProxyState state;
    for (QString line : output.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1String("Enabled:")))
            state.enabled = line.mid(8).trimmed().toLower() == QLatin1String("yes");
        else if (line.startsWith(QLatin1String("Server:")))
            state.server = line.mid(7).trimmed();
        else if (line.startsWith(QLatin1String("Port:"))) {
            bool ok = false;
            const int port = line.mid(5).trimmed().toInt(&ok);
            state.port = ok ? std::optional<int>(port) : std::nullopt;
        }
    }
    return state;
}

// Stricter than parseProxyState(): if one of the three values is missing it throws, because a
// default of "off" would look like a switch that needs turning back on.
MacosProxyRestore::AutoSwitches MacosProxyRestore::parseAutoSwitches(const QString& urlOutput, const QString& discoveryOutput)
{
    static const QRegularExpression enabled(
        QStringLiteral("^Enabled:\\s*(Yes|No)\\s*$"), QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    // Only blanks and tabs may follow the colon. With \s an empty URL line would run on into the
    // next line and take "Enabled: No" as the URL.
    static const QRegularExpression url(QStringLiteral("^URL:[ \\t]*(.*)$"), QRegularExpression::MultilineOption);
    // There is no multiline option here, so the whole trimmed output has to be this one line.
    static const QRegularExpression discovery(
        QStringLiteral("^Auto Proxy Discovery:\\s*(On|Off|Yes|No)\\s*$"), QRegularExpression::CaseInsensitiveOption);
    const auto enabledMatch = enabled.match(urlOutput);
    const auto urlMatch = url.match(urlOutput);
    const auto discoveryMatch = discovery.match(discoveryOutput.trimmed());
    if (!enabledMatch.hasMatch() || !urlMatch.hasMatch() || !discoveryMatch.hasMatch())
        throw SystemNetFormatError(QStringLiteral("Cannot read macOS automatic proxy switches"));
    const QString found = discoveryMatch.captured(1).toLower();
    return AutoSwitches { enabledMatch.captured(1).toLower() == QLatin1String("yes"), urlMatch.captured(1).trimmed(),
        found == QLatin1String("on") || found == QLatin1String("yes") };
}

QStringList MacosProxyRestore::parseBypassDomains(const QString& output)
{
    QStringList domains;
    for (QString line : output.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        // This sentence is the tool's way of reporting an empty list; without the test it would be
        // returned as a domain.
        if (line.toLower().startsWith(QLatin1String("there aren't any")))
            return {};
        domains << line;
    }
    return domains;
}

// Order, repeats, surrounding blanks and empty items do not matter, but letter case does. Live "a,
// c" against owned "a, b" gives "ownership-check/bypass missing=b unexpected=c".
std::optional<QString> MacosProxyRestore::bypassOwnershipDifference(const QStringList& live, const QStringList& owned)
{
    const auto setOf = [](const QStringList& list) {
        QSet<QString> set;
        for (const QString& item : list) {
            if (!item.trimmed().isEmpty())
                set.insert(item.trimmed());
        }
        return set;
    };
    const QSet<QString> liveSet = setOf(live);
    const QSet<QString> ownedSet = setOf(owned);
    // Equal sizes plus containment in one direction prove that the two sets are equal.
    if (liveSet.size() == ownedSet.size() && liveSet.contains(ownedSet))
        return std::nullopt;
    QStringList missing = (ownedSet - liveSet).values();
    QStringList unexpected = (liveSet - ownedSet).values();
    // QSet has no defined order; sorting makes the text the same for the same difference.
    missing.sort();
    unexpected.sort();
    return QStringLiteral("ownership-check") + QStringLiteral("/bypass missing=") + missing.join(QLatin1Char(','))
        + QStringLiteral(" unexpected=") + unexpected.join(QLatin1Char(','));
}

QCoro::Task<void> MacosProxyRestore::restore(Json snapshot, OwnedPorts current)
{
    // These are the ports recorded with the snapshot, and ownership of the live settings is judged
    // by them. The ports in current may differ and serve to recognise saved entries that are the
    // client's own.
    const int socksPort = integerOf(jsonEntry(snapshot, "socksPort")).value_or(0);
    const int httpPort = integerOf(jsonEntry(snapshot, "httpPort")).value_or(0);

    // Automatic proxy switches the client turned off.
    const Json* autoServices = jsonEntry(snapshot, "automaticProxyServices");
    const QStringList ownedAuto = texts(jsonEntry(snapshot, "automaticProxyOwnedServices"));
    // This block has to run before the manual proxies are restored: it recognises a service by its
    // HTTP proxy still pointing at the local listener, and the loop further down changes that.
    // Services outside the owned list are left alone, and without such a list the whole block is
    // skipped.
    if (autoServices && autoServices->is_array() && jsonEntry(snapshot, "automaticProxyOwnedServices")
        && jsonEntry(snapshot, "automaticProxyOwnedServices")->is_array() && !ownedAuto.isEmpty()) {
        for (const Json& saved : *autoServices) {
            const QString service = macosProxyRestoreTextOf(saved, "service");
            if (!saved.is_object() || !ownedAuto.contains(service))
                continue;
            const ProxyState web = parseProxyState(co_await networksetup(args(QStringLiteral("-getwebproxy"), service)));
            const AutoSwitches live = parseAutoSwitches(co_await networksetup(args(QStringLiteral("-getautoproxyurl"), service)),
                co_await networksetup(args(QStringLiteral("-getproxyautodiscovery"), service)));
            // A PAC URL different from the saved one means the automatic settings were changed in
            // the meantime, so the saved switches no longer belong to them.
            if (!pointsAtLoopback(web, httpPort) || macosProxyRestoreTextOf(saved, "pacUrl") != live.pacUrl)
                continue;
            // A switch is due if it was on when saved and is off now. One that was saved as off,
            // or is already on again, needs no command.
            const bool pacDue = boolOf(saved, "pacEnabled") && !live.pacEnabled;
            const bool discoveryDue = boolOf(saved, "discoveryEnabled") && !live.discoveryEnabled;
            if (pacDue)
                co_await networksetup(args(QStringLiteral("-setautoproxystate"), service, QStringLiteral("on")));
            if (discoveryDue)
                co_await networksetup(args(QStringLiteral("-setproxyautodiscovery"), service, QStringLiteral("on")));
            if (pacDue || discoveryDue) {
                const AutoSwitches after = parseAutoSwitches(co_await networksetup(args(QStringLiteral("-getautoproxyurl"), service)),
                    co_await networksetup(args(QStringLiteral("-getproxyautodiscovery"), service)));
                // Only switches that were just turned on are checked. The throw ends the restore
                // before any manual proxy or bypass list is touched.
                if ((pacDue && !after.pacEnabled) || (discoveryDue && !after.discoveryEnabled))
                    throw SystemNetStateError(QStringLiteral("macOS automatic proxy restore not confirmed"));
            }
        }
    }

    struct Kind {
        const char* key;
        const char* label;
        const char* get;
        const char* set;
        const char* state;
        int port;
    };
    // HTTP and HTTPS are compared with the same listener port, SOCKS with its own. Each row pairs
    // a snapshot list with the commands that read, set and switch that proxy.
    const Kind kinds[] = {
        { "services", "SOCKS", "-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate", socksPort },
        { "webServices", "HTTP", "-getwebproxy", "-setwebproxy", "-setwebproxystate", httpPort },
        { "secureWebServices", "HTTPS", "-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate", httpPort },
    };
    bool anyServices = false;
    for (const Kind& kind : kinds) {
        const Json* entries = nonEmptyList(snapshot, kind.key);
        if (!entries)
            continue;
        // Records that the snapshot held a non-empty list, not that something was restored:
        // entries skipped below still count.
        anyServices = true;
        bool residueLogged = false;
        for (const Json& entry : *entries) {
            if (!entry.is_object())
                continue;
            QString server = macosProxyRestoreTextOf(entry, "server").trimmed();
            int port = integerOf(jsonEntry(entry, "port")).value_or(0);
            bool enabled = boolOf(entry, "enabled");
            if (server == QLatin1String("127.0.0.1") && (port == current.socks || port == current.http)) {
                // What was saved is the client's own proxy of an earlier run: restore it off.
                if (!residueLogged) {
                    appLog(kMacosProxyRestoreLog + QStringLiteral("proxy_restore_self_residue port=") + QString::number(current.http));
                    residueLogged = true;
                }
                // With no server and port 0 the set command below is skipped, and the state
                // command alone runs, with "off".
                server.clear();
                port = 0;
                enabled = false;
            }
            const QString service = macosProxyRestoreTextOf(entry, "service").trimmed();
            if (service.isEmpty())
                continue;
            // Ownership is tested for each service and each proxy kind, so a user's change to one
            // of them does not stop the others from being restored.
            const ProxyState live = parseProxyState(co_await networksetup(args(QString::fromLatin1(kind.get), service)));
            if (!pointsAtLoopback(live, kind.port)) {
                appLog(kMacosProxyRestoreLog + QStringLiteral("Skipping macOS ") + QString::fromLatin1(kind.label)
                    + QStringLiteral(" proxy restore for \"") + service + QStringLiteral("\": live state is no longer Tarnwell-owned"));
                continue;
            }
            // The state command has to come last, because networksetup turns a proxy on when its
            // server is set. A proxy saved as configured but off would otherwise end up on.
            if (!server.isEmpty() && port > 0)
                co_await networksetup(args(QString::fromLatin1(kind.set), service, server, QString::number(port)));
            const QString onOff = enabled ? QStringLiteral("on") : QStringLiteral("off");
            co_await networksetup(args(QString::fromLatin1(kind.state), service, onOff));
        }
    }

    if (const Json* bypassEntries = nonEmptyList(snapshot, "bypassDomains")) {
        const Json* ownedList = jsonEntry(snapshot, "ownedBypassDomains");
        // A missing owned list and an empty one differ: without the list no service is restored,
        // while an empty list matches a service that has no bypass domains now.
        const std::optional<QStringList> owned
            = ownedList && ownedList->is_array() ? std::optional<QStringList>(texts(ownedList)) : std::nullopt;
        for (const Json& entry : *bypassEntries) {
            if (!entry.is_object())
                continue;
            const QString service = macosProxyRestoreTextOf(entry, "service").trimmed();
            if (service.isEmpty())
                continue;
            const QStringList live = parseBypassDomains(co_await networksetup(args(QStringLiteral("-getproxybypassdomains"), service)));
            if (!owned || bypassOwnershipDifference(live, *owned)) {
                appLog(kMacosProxyRestoreLog + QStringLiteral("Skipping macOS bypass restore for \"") + service
                    + QStringLiteral("\": live state is no longer Tarnwell-owned"));
                continue;
            }
            QStringList domains;
            for (const QString& domain : texts(jsonEntry(entry, "domains"))) {
                if (!domain.trimmed().isEmpty())
                    domains << domain.trimmed();
            }
            // An empty saved list becomes one blank argument, so the command still gets a value
            // after the service name.
            if (domains.isEmpty())
                domains << QString();
            co_await networksetup(args(QStringLiteral("-setproxybypassdomains"), service) + domains);
        }
    }

    // Tested at the end, so automatic switches and bypass domains from such a snapshot have
    // already been handled when this throws.
    if (!anyServices)
        throw SystemNetStateError(QStringLiteral("Missing macOS proxy services in snapshot"));
}
