#include "app/system_net/tun/tun_runtime_guards.h"

#include "app/log/secure_logger.h"
#include "app/platform/platform_services.h"
#include "app/runtime/app_error.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"
#include "app/system_net/system_net_errors.h"

#include <QFile>

#include <unistd.h>

namespace {

const QString kTunRuntimeGuardsLog = QStringLiteral("[KilnCore] ");

QString megabytes(quint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1);
}

QString tunnelModeName(TunnelMode mode)
{
    switch (mode) {
    case TunnelMode::tun:
        return QStringLiteral("tun");
    case TunnelMode::systemProxy:
        return QStringLiteral("system_proxy");
    case TunnelMode::proxyOnly:
        break;
    }
    return QStringLiteral("proxy_only");
}

} // namespace

std::optional<QString> tunDataPlaneProblem(const std::optional<Json>& runtimeStatus)
{
    const Json* block = runtimeStatus ? jsonMap(jsonEntry(*runtimeStatus, "tun_data_plane")) : nullptr;
    if (!block)
        return std::nullopt;
    const Json* schema = jsonEntry(*block, "schema_version");
    if (!schema || !schema->is_number_integer() || schema->get<std::int64_t>() != 1)
        return std::nullopt;
    const Json* state = jsonEntry(*block, "state");
    const std::string text = state && state->is_string() ? state->get<std::string>() : std::string();
    if (text == "inactive")
        return QStringLiteral("Core has no active TUN data plane");
    if (text == "failed") {
        const Json* error = jsonEntry(*block, "error");
        if (error && error->is_string() && !toQString(error->get<std::string>()).trimmed().isEmpty())
            return toQString(error->get<std::string>());
        return QStringLiteral("Core TUN data-plane task exited unexpectedly");
    }
    return std::nullopt;
}

TunRuntimeGuards::ResidentMemory TunRuntimeGuards::systemResidentMemory()
{
    return [] {
        // Second field of /proc/self/statm: resident pages.
        QFile statm(QStringLiteral("/proc/self/statm"));
        if (!statm.open(QIODevice::ReadOnly))
            throw AppError(QStringLiteral("rss_unavailable"), statm.errorString());
        const QList<QByteArray> fields = statm.readAll().split(' ');
        bool ok = false;
        const quint64 pages = fields.size() > 1 ? fields.at(1).trimmed().toULongLong(&ok) : 0;
        if (!ok)
            throw AppError(QStringLiteral("rss_unavailable"), QStringLiteral("unreadable /proc/self/statm"));
        return pages * static_cast<quint64>(sysconf(_SC_PAGESIZE));
    };
}

TunRuntimeGuards::TunRuntimeGuards(TunSessionState& state, TunSessionHost& host, ResidentMemory memory, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_host(host)
    , m_memory(std::move(memory))
{
}

void TunRuntimeGuards::startMemoryWatchdog(const ServerNode& node)
{
    m_sampler.cancel();
    m_overLimit = 0;
    m_tripped = false;
    spawn(checkTunMemory(node), QStringLiteral("TUN memory sample"));
    m_sampler = Clock::instance().periodic(
        kSampleEvery, this, [this, node] { spawn(checkTunMemory(node), QStringLiteral("TUN memory sample")); });
}

void TunRuntimeGuards::stopMemoryWatchdog()
{
    m_sampler.cancel();
    m_overLimit = 0;
    m_tripped = false;
}

QCoro::Task<void> TunRuntimeGuards::checkTunMemory(ServerNode node)
{
    if (!m_host.isRunning() || m_host.activeMode() != TunnelMode::tun || !m_state.tunActive || m_tripped)
        co_return;
    const quint64 rss = m_memory();
    if (rss < kLogThreshold) {
        m_overLimit = 0;
        co_return;
    }
    const QString mb = megabytes(rss);
    appLog(kTunRuntimeGuardsLog + QStringLiteral("TUN memory watchdog: rss=") + mb + QStringLiteral("MB platform=")
        + QString::fromLatin1(kHostPlatformName) + QStringLiteral(" protocol=") + node.protocol());
    if (rss < kHardLimit) {
        m_overLimit = 0;
        co_return;
    }
    if (++m_overLimit < 2)
        co_return;
    m_tripped = true;
    const QString text = QStringLiteral("TUN memory usage exceeded ") + mb
        + QStringLiteral("MB; disconnected to protect the system from an out-of-memory condition.");
    m_host.setLastError(text);
    Json extra = Json::object();
    extra["rss_bytes"] = rss;
    extra["rss_mb"] = mb.toStdString();
    extra["hard_limit_bytes"] = kHardLimit;
    extra["platform"] = kHostPlatformName;
    extra["route_mode"] = m_host.routeModeName().toStdString();
    extra["tunnel_mode"] = tunnelModeName(m_host.activeMode()).toStdString();
    extra["protocol"] = node.protocol().toStdString();
    m_host.recordCrash(QStringLiteral("tun_memory_hard_limit"), text, extra);
    appLog(kTunRuntimeGuardsLog + text);
    co_await m_host.disconnectByUser();
}
