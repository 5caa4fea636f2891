#include "app/shell/kit/user_visible_error.h"

#include "app/shell/kit/user_visible_error_environment.h"
#include "app/transport/trace_id.h"

#include <QRegularExpression>

#include <vector>

namespace {

struct HostLabel {
    QString host;
    QString label;
};

std::vector<HostLabel> hostLabels(const UserVisibleErrorEnvironment& env)
{
    std::vector<HostLabel> labels;
    QStringList addresses = env.backendOrigins();
    addresses += env.middlewareNodeUrls();
    for (const QString& address : std::as_const(addresses)) {
        const QString host = QUrl(address.trimmed()).host().trimmed();
        if (host.isEmpty())
            continue;
        bool known = false;
        for (const HostLabel& l : labels)
            known = known || l.host == host;
        if (!known)
            labels.push_back({ host, QStringLiteral("mw#") + QString::number(labels.size() + 1) });
    }
    return labels;
}

QStringList backendHosts(const UserVisibleErrorEnvironment& env)
{
    QStringList hosts;
    QStringList addresses = env.backendOrigins();
    addresses += env.middlewareNodeUrls();
    for (const QString& address : std::as_const(addresses)) {
        const QString host = QUrl(address.trimmed()).host().trimmed();
        if (!host.isEmpty())
            hosts << host;
    }
    return hosts;
}

bool containsAny(const QString& text, std::initializer_list<const char*> needles)
{
    for (const char* needle : needles)
        if (text.contains(QString::fromUtf8(needle)))
            return true;
    return false;
}

QString classify(const UserVisibleErrorFacts& facts, const QString& m, const QString& d, const std::optional<MiddlewareFailureRecord>& f,
    const UserVisibleErrorEnvironment& env, bool prefix)
{
    const QString l = m.toLower();
    const QString uncertain = QStringLiteral("请求结果尚未确认，请先刷新核对操作结果，避免重复提交");
    if (l == QLatin1String("apirealityrequestuncertain") || l == QLatin1String("http request may have been sent; its outcome is unknown"))
        return prefix ? QStringLiteral("错误: ") + uncertain : uncertain;

    auto rule = [&]() -> QString {
        if (facts.kind == UserVisibleErrorKind::recaptcha)
            return m.isEmpty() ? QStringLiteral("reCAPTCHA 校验失败，请稍后重试") : m;
        if (l.contains(QLatin1String("code 1003")) || m.contains(QStringLiteral("请求时间戳")) || m.contains(QStringLiteral("时间戳无效"))
            || (m.contains(QStringLiteral("请求已处理"))
                && (m.contains(QStringLiteral("时间戳")) || l.contains(QLatin1String("timestamp"))))
            || l.contains(QLatin1String("timestamp invalid")))
            return QStringLiteral("登录失败：设备时间不正确。请检查本机或路由器的系统时间是否准确（建议开启自动校时 / NTP），校准后重试");
        if (containsAny(l,
                { "certificate_verify_failed", "unable to get local issuer certificate", "cert has expired", "self signed certificate",
                    "self-signed certificate" })) {
            if (!f || f->attemptedCount < 2)
                return QStringLiteral("证书验证失败 — 通常由本机系统时间错误、杀毒软件拦截 HTTPS "
                                      "或网络代理引起。请尝试:校准系统时间、临时关闭杀毒软件的 SSL 扫描、切换到非公司网络");
            return QStringLiteral("证书验证失败 — 已尝试 ") + QString::number(f->attemptedCount)
                + QStringLiteral(" 个入口全部失败。请检查：(1) 系统时间是否正确;(2) 杀毒/防火墙(Kaspersky/ESET/Bitdefender 等)是否拦截 "
                                 "HTTPS,可临时关闭其 SSL 扫描功能;(3) 是否处于公司/学校网络的强制代理下");
        }
        if (containsAny(
                l, { "tls handshake eof", "unexpectedeof", "unexpected eof", "handshake eof", "connection terminated during handshake" }))
            return QStringLiteral("中间件连接异常：TLS 握手失败，已尝试备用入口");
        if (containsAny(l, { "connection reset", "connectionreset", "reset by peer" }))
            return QStringLiteral("中间件连接异常：连接被对端重置，已尝试备用入口");
        if (containsAny(l, { "timed out", "timeout" }))
            return QStringLiteral("中间件连接异常：连接超时，已尝试备用入口");
        if (containsAny(l, { "failed host lookup", "dns" })) {
            if (f && f->entryCount > 1 && f->entryCount == f->dnsFailureCount)
                return QStringLiteral("中间件连接异常：") + QString::number(f->entryCount)
                    + QStringLiteral(" 个备用入口全部域名解析失败，可能是 DNS 异常或网络限制，请尝试切换 DNS 或更换网络环境");
            return QStringLiteral("中间件连接异常：域名解析失败，已尝试备用入口");
        }
        if (l.contains(QLatin1String("http 403")))
            return QStringLiteral("中间件连接异常：服务拒绝访问，请稍后重试");
        if (l.contains(QLatin1String("http 5")))
            return QStringLiteral("中间件连接异常：服务暂不可用，已尝试备用入口");
        if (facts.kind == UserVisibleErrorKind::api || facts.kind == UserVisibleErrorKind::replyCode)
            return d.isEmpty() ? QStringLiteral("请求失败，请稍后重试") : d;
        bool backend = m.contains(QLatin1String("/api/v2/query")) || m.contains(QLatin1String("/api/v2/health"));
        for (const QString& host : backendHosts(env))
            backend = backend || m.contains(host);
        if (backend)
            return QStringLiteral("中间件连接异常：请求失败，已尝试备用入口");
        return d.isEmpty() ? QStringLiteral("操作失败，请稍后重试") : d;
    };
    const QString text = rule();
    return prefix ? QStringLiteral("错误: ") + text : text;
}

UserVisibleError present(const UserVisibleErrorFacts& facts, const std::exception_ptr& error, const QString& scenario, bool prefix)
{
    UserVisibleErrorEnvironment& env = UserVisibleErrorEnvironment::instance();
    const std::vector<HostLabel> labels = hostLabels(env);
    const QString raw = facts.message.trimmed();

    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    QString detail = env.redactSensitive(raw);
    for (const HostLabel& l : labels)
        detail.replace(l.host, l.label);
    detail = detail.replace(whitespace, QStringLiteral(" ")).trimmed();

    std::optional<QString> entry;
    for (const HostLabel& l : labels) {
        if (raw.contains(l.host)) {
            entry = l.label;
            break;
        }
    }

    std::optional<MiddlewareFailureRecord> failure = env.lastMiddlewareFailure();
    if (failure && Clock::instance().monotonicNow() - failure->recordedAt >= Duration(60000))
        failure.reset();

    UserVisibleError result;
    result.message = classify(facts, raw, detail, failure, env, prefix);
    const std::optional<QString> attached = traceIdOf(error);
    result.traceId = attached ? *attached : env.labelledTraceId(scenario);

    const QString trimmedScenario = scenario.trimmed();
    const QString tag = truncateRunes(trimmedScenario.isEmpty() ? QStringLiteral("user-visible-error") : trimmedScenario, 96);
    const QString type = truncateRunes(facts.typeName, 96);
    const QString detailText = truncateRunes(detail.isEmpty() ? QStringLiteral("未知错误") : detail, 512);
    env.journalAppend(
        tag, QStringLiteral("trace_id=") + result.traceId + QStringLiteral(" type=") + type + QStringLiteral(" detail=") + detailText);
    if (const auto& reporter = userVisibleErrorReporter())
        reporter(result.traceId, tag, type, detailText);

    QStringList lines;
    if (!trimmedScenario.isEmpty())
        lines << QStringLiteral("场景: ") + trimmedScenario;
    if (entry)
        lines << QStringLiteral("入口: ") + *entry;
    lines << QStringLiteral("关联ID: ") + result.traceId;
    lines << QStringLiteral("错误类型: ") + facts.typeName;
    if ((facts.kind == UserVisibleErrorKind::api || facts.kind == UserVisibleErrorKind::encryptedHttp) && facts.code)
        lines << QStringLiteral("status: ") + QString::number(*facts.code);
    if (failure) {
        QString line = QStringLiteral("尝试入口数: ") + QString::number(failure->attemptedCount) + QLatin1Char('/')
            + QString::number(failure->entryCount);
        if (failure->dnsFailureCount >= 1)
            line += QStringLiteral(" (DNS 失败 ") + QString::number(failure->dnsFailureCount) + QLatin1Char(')');
        lines << line;
    }
    lines << QStringLiteral("详情: ") + (detail.isEmpty() ? QStringLiteral("未知错误") : detail);
    result.details = lines.join(QLatin1Char('\n'));
    return result;
}

const QRegularExpression& traceLinePattern()
{
    static const QRegularExpression pattern(QStringLiteral("(?:关联ID|Trace ID)\\s*:\\s*([A-Za-z0-9][A-Za-z0-9_.:-]*)"));
    return pattern;
}

} // namespace

UserVisibleError presentUserVisibleError(const std::exception_ptr& error, const QString& scenario, bool prefix)
{
    UserVisibleErrorFacts facts = UserVisibleErrorEnvironment::instance().describe(error);
    return present(facts, error, scenario, prefix);
}

UserVisibleError presentUserVisibleError(const QString& errorText, const QString& scenario, bool prefix)
{
    UserVisibleErrorFacts facts;
    facts.message = errorText;
    facts.typeName = QStringLiteral("String");
    return present(facts, nullptr, scenario, prefix);
}

std::optional<QString> traceIdInMessage(const QString& message)
{
    const QRegularExpressionMatch match = traceLinePattern().match(message);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

QString ensureTraceIdLine(const QString& message, const QString& label)
{
    if (traceIdInMessage(message))
        return message;
    const UserVisibleError presented = presentUserVisibleError(message, QStringLiteral("ui-snackbar"));
    return message + QLatin1Char('\n') + label + QStringLiteral(": ") + presented.traceId;
}

QString truncateRunes(const QString& text, int n)
{
    if (n <= 0)
        return {};
    int units = 0;
    int runes = 0;
    while (units < text.size() && runes < n) {
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size() && text.at(units + 1).isLowSurrogate()) ? 2 : 1;
        ++runes;
    }
    return text.left(units);
}

bool isControlCodeUnit(char16_t unit)
{
    return unit < 32 || unit == 127;
}

std::optional<QUrl> parseDownloadUri(const QString& text)
{
    if (text.isEmpty() || text.trimmed() != text)
        return std::nullopt;
    for (QChar c : text)
        if (isControlCodeUnit(c.unicode()))
            return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    if (url.scheme().toLower() != QLatin1String("https"))
        return std::nullopt;
    if (url.host().isEmpty() || !url.userInfo().isEmpty())
        return std::nullopt;
    // A written port must be 443; QUrl cannot tell "no port" from a default, so read it.
    if (url.port() != -1 && url.port() != 443)
        return std::nullopt;
    const QString host = url.host().toLower();
    const QStringList allowed = UserVisibleErrorEnvironment::instance().allowedDownloadHosts();
    for (const QString& a : allowed)
        if (a.toLower() == host)
            return url;
    return std::nullopt;
}
