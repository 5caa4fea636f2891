#include "app/api/middleware_manager.h"

#include "app/api/entry_pool_version_signal.h"
#include "app/log/secure_logger.h"

#include <QUrl>

#include <algorithm>

namespace {

QString cut(const QString& url)
{
    return url.size() > 120 ? url.left(120) + QStringLiteral("...") : url;
}

QString normalized(const QString& url)
{
    QString text = url.trimmed();
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

} // namespace

MiddlewareManager& MiddlewareManager::instance()
{
    static MiddlewareManager manager;
    return manager;
}

MiddlewareManager::MiddlewareManager(Clock* clock)
    : m_clock(clock)
{
}

QDateTime MiddlewareManager::now() const
{
    return (m_clock ? *m_clock : Clock::instance()).wallNow();
}

void MiddlewareManager::log(const QString& text) const
{
    appLog(QStringLiteral("[MiddlewareManager] ") + text);
}

std::optional<QString> MiddlewareManager::normalizeUrl(const QString& url)
{
    const QString text = normalized(url);
    if (text.isEmpty())
        return std::nullopt;
    const QUrl parsed(text, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || parsed.host().isEmpty()
        || !parsed.userInfo().isEmpty() || parsed.hasQuery() || parsed.hasFragment())
        return std::nullopt;
    return text;
}

MiddlewareNode* MiddlewareManager::find(const QString& url)
{
    for (auto& node : m_nodes)
        if (node.url == url)
            return &node;
    return nullptr;
}

void MiddlewareManager::addNode(const QString& url)
{
    const std::optional<QString> valid = normalizeUrl(url);
    if (!valid) {
        log(QStringLiteral("Rejected malformed middleware URL: ") + cut(url));
        return;
    }
    if (find(*valid))
        return;
    if (m_nodes.size() >= maxNodes) {
        int victim = -1;
        for (int i = 0; i < m_nodes.size(); ++i) {
            const MiddlewareNode& node = m_nodes[i];
            if (node.isHealthy || node.url == m_currentUrl || node.url == m_affinityUrl)
                continue;
            if (victim < 0 || node.failCount > m_nodes[victim].failCount)
                victim = i;
        }
        if (victim < 0) {
            log(QStringLiteral("Middleware node list at cap (%1), refusing ").arg(maxNodes) + cut(*valid));
            return;
        }
        log(QStringLiteral("Evicted unhealthy middleware node to stay under cap: ") + cut(m_nodes[victim].url));
        m_nodes.removeAt(victim);
    }
    MiddlewareNode node;
    node.url = *valid;
    m_nodes.append(node);
    log(QStringLiteral("Added middleware node: ") + cut(*valid));
    emit changed(++m_changeCounter);
}

MiddlewareNode* MiddlewareManager::markSuccess(const QString& url)
{
    const QString key = normalized(url);
    if (key.isEmpty())
        return nullptr;
    MiddlewareNode* node = find(key);
    if (!node) {
        addNode(key);
        node = find(key);
    }
    if (!node)
        return nullptr;
    node->failCount = 0;
    node->isHealthy = true;
    node->lastSuccess = now();
    return node;
}

void MiddlewareManager::recordSuccessIfOwner(const QString& url, const QString& tenant)
{
    if (ownerDiffers(tenant)) {
        log(QStringLiteral("Ignored stale middleware success from airport %1 (current owner: %2)").arg(tenant, *m_ownerTenant));
        return;
    }
    markSuccess(url);
}

void MiddlewareManager::recordSuccess(
    const QString& url, qint64 sessionGeneration, const QString& tenant, bool hasSession, bool isAuthentication, qint64 seenGeneration)
{
    if (ownerDiffers(tenant)) {
        log(QStringLiteral("Ignored stale validated middleware success from airport %1 (current owner: %2)").arg(tenant, *m_ownerTenant));
        return;
    }
    const MiddlewareNode* node = markSuccess(url);
    if (!node)
        return;
    const QString nodeUrl = node->url;
    auto establish = [&](const QString& line) {
        advanceAffinityGeneration();
        m_affinityTenant = tenant;
        m_affinitySession = sessionGeneration;
        m_affinityUrl = nodeUrl;
        m_currentUrl = nodeUrl;
        log(line + nodeUrl);
    };
    if (isAuthentication) {
        establish(QStringLiteral("Established validated middleware session affinity: "));
    } else if (hasSession && !m_affinityTenant && !m_affinitySession && !m_affinityUrl && seenGeneration == m_affinityGeneration) {
        establish(QStringLiteral("Established middleware affinity from restored session: "));
    } else if (m_affinityTenant == tenant && m_affinitySession == sessionGeneration && seenGeneration == m_affinityGeneration) {
        if (m_affinityUrl == nodeUrl) {
            m_currentUrl = nodeUrl;
        } else if (!m_affinityUrl) {
            m_affinityUrl = nodeUrl;
            m_currentUrl = nodeUrl;
            advanceAffinityGeneration();
            log(QStringLiteral("Moved middleware session affinity after failover: ") + nodeUrl);
        }
    }
}

qint64 MiddlewareManager::recordFailure(const QString& url, qint64 sessionGeneration, const QString& tenant, qint64 seenGeneration)
{
    if (ownerDiffers(tenant)) {
        log(QStringLiteral("Ignored stale middleware failure from airport %1 (current owner: %2)").arg(tenant, *m_ownerTenant));
        return seenGeneration;
    }
    const QString key = normalized(url);
    if (key.isEmpty())
        return seenGeneration;
    const bool current = seenGeneration == m_affinityGeneration
        && ((m_affinityTenant == tenant && m_affinitySession == sessionGeneration) || (!m_affinityTenant && !m_affinitySession));
    const bool isAffinity = m_affinityUrl == key;
    const bool isCurrent = m_currentUrl == key;
    if (!current && (isAffinity || isCurrent)) {
        log(QStringLiteral("Ignored stale middleware failure for active session: ") + key);
        return seenGeneration;
    }
    MiddlewareNode throwAway;
    MiddlewareNode* node = find(key);
    if (!node)
        node = &throwAway;
    node->failCount += 1;
    node->lastCheck = now();
    if (node->failCount >= unhealthyAfterFailures) {
        node->isHealthy = false;
        node->latencyMs = -1;
    }
    if (!current)
        return seenGeneration;
    if (isAffinity)
        m_affinityUrl.reset();
    if (isAffinity || isCurrent)
        advanceAffinityGeneration();
    if (isCurrent)
        selectBest(key);
    return m_affinityGeneration;
}

qint64 MiddlewareManager::affinityGeneration(const QString& tenant)
{
    if (!tenant.isEmpty() && m_ownerTenant != tenant) {
        m_ownerTenant = tenant;
        ++m_ownerEpoch;
    }
    if (m_affinityTenant && *m_affinityTenant != tenant)
        clearAffinity();
    return m_affinityGeneration;
}

void MiddlewareManager::clearAffinity()
{
    m_affinityUrl.reset();
    m_affinityTenant.reset();
    m_affinitySession.reset();
    m_currentUrl.reset();
    advanceAffinityGeneration();
}

void MiddlewareManager::selectBest(const std::optional<QString>& exclude)
{
    if (m_affinityUrl) {
        const MiddlewareNode* node = find(*m_affinityUrl);
        if (node && node->isHealthy) {
            m_currentUrl = node->url;
            log(QStringLiteral("Keeping validated middleware for session affinity: ") + node->url);
            return;
        }
        m_affinityUrl.reset();
    }
    QList<MiddlewareNode> candidates;
    for (const auto& node : m_nodes)
        if (!exclude || node.url != *exclude)
            candidates.append(node);
    if (candidates.isEmpty())
        candidates = m_nodes;
    QList<MiddlewareNode> fast;
    for (const auto& node : candidates)
        if (node.isHealthy && node.latencyMs > 0)
            fast.append(node);
    std::stable_sort(fast.begin(), fast.end(), [](const MiddlewareNode& a, const MiddlewareNode& b) { return a.latencyMs < b.latencyMs; });
    if (!fast.isEmpty()) {
        m_currentUrl = fast.first().url;
        log(QStringLiteral("Selected fastest node: %1 (%2ms)").arg(fast.first().url).arg(fast.first().latencyMs));
        return;
    }
    if (candidates.isEmpty()) {
        m_currentUrl.reset();
        log(QStringLiteral("No healthy nodes, using default: null"));
        return;
    }
    m_currentUrl = candidates.first().url;
    log(QStringLiteral("No healthy nodes, using default: ") + candidates.first().url);
}

void entryPoolVersionHeader(const QMap<QString, QString>& headers)
{
    const QString name = QStringLiteral("x-tarn-entry-pool-version");
    QString value;
    bool found = false;
    if (headers.contains(name)) {
        value = headers.value(name);
        found = true;
    } else {
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
                value = it.value();
                found = true;
                break;
            }
        }
    }
    if (!found)
        return;
    value = value.trimmed();
    if (value.isEmpty() || value.size() > 128)
        return;
    EntryPoolVersionSignal& signal = EntryPoolVersionSignal::instance();
    if (signal.hasListeners())
        signal.publish(value);
}
