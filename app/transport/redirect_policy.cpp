#include "app/transport/redirect_policy.h"

#include "app/transport/transport_log.h"

namespace {

int effectivePort(const QUrl& url)
{
    return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
}

HttpHeaders without(const HttpHeaders& headers, bool (*drop)(const QString& lowerName))
{
    HttpHeaders kept;
    for (const auto& header : headers)
        if (!drop(header.first.toLower()))
            kept.append(header);
    return kept;
}

bool isCredentialHeader(const QString& name)
{
    return name == QLatin1String("authorization") || name == QLatin1String("cookie") || name.startsWith(QLatin1String("x-"));
}

bool isContentHeader(const QString& name)
{
    return name == QLatin1String("content-length") || name == QLatin1String("content-type") || name == QLatin1String("transfer-encoding");
}

} // namespace

bool RedirectPolicy::sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && effectivePort(a) == effectivePort(b);
}

std::optional<RedirectDecision> RedirectPolicy::decide(
    int status, const QUrl& from, const QUrl& to, const QString& method, const std::optional<QByteArray>& body, const HttpHeaders& headers)
{
    RedirectDecision decision { method, body, headers };
    const QString upper = method.toUpper();
    const bool toGet
        = status == 303 || ((status == 301 || status == 302) && upper != QLatin1String("GET") && upper != QLatin1String("HEAD"));
    if (toGet) {
        decision.method = QStringLiteral("GET");
        decision.body.reset();
        decision.headers = without(decision.headers, isContentHeader);
    }
    if (!sameOrigin(from, to)) {
        if (decision.body)
            return std::nullopt;
        TransportLog::write(QStringLiteral("[TetherClient] Cross-origin redirect %1 -> %2: stripping Authorization/Cookie/X-* headers")
                                .arg(from.host(), to.host()));
        decision.headers = without(decision.headers, isCredentialHeader);
    }
    return decision;
}
