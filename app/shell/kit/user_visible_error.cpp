#include "app/shell/kit/user_visible_error.h"

#include "app/shell/kit/user_visible_error_environment.h"
#include "app/shell/l10n/app_localizations.h"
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

// What went wrong, as far as the classification tells failures apart.
enum class Failure {
    none,
    requestUncertain,
    clock,
    certificate,
    tlsHandshake,
    connectionReset,
    timeout,
    hostLookup,
    forbidden,
    unavailable
};

// What a text from outside says went wrong, by its wording alone: the service's message, a
// text handed over as the error and a library's exception carry nothing else. The Chinese
// needles are the service's own wording.
Failure wordingOf(const QString& m)
{
    const QString l = m.toLower();
    if (l == QLatin1String("apirealityrequestuncertain") || l == QLatin1String("http request may have been sent; its outcome is unknown"))
        return Failure::requestUncertain;
    if (l.contains(QLatin1String("code 1003")) || l.contains(QLatin1String("timestamp invalid"))
        || m.contains(QStringLiteral("请求时间戳")) // cjk-ok: the service's wording
        || m.contains(QStringLiteral("时间戳无效")) // cjk-ok: the service's wording
        || (m.contains(QStringLiteral("请求已处理")) // cjk-ok: the service's wording
            && (m.contains(QStringLiteral("时间戳")) || l.contains(QLatin1String("timestamp"))))) // cjk-ok: the service's wording
        return Failure::clock;
    if (containsAny(l,
            { "certificate_verify_failed", "unable to get local issuer certificate", "cert has expired", "self signed certificate",
                "self-signed certificate" }))
        return Failure::certificate;
    if (containsAny(
            l, { "tls handshake eof", "unexpectedeof", "unexpected eof", "handshake eof", "connection terminated during handshake" }))
        return Failure::tlsHandshake;
    if (containsAny(l, { "connection reset", "connectionreset", "reset by peer" }))
        return Failure::connectionReset;
    if (containsAny(l, { "timed out", "timeout" }))
        return Failure::timeout;
    if (containsAny(l, { "failed host lookup", "dns" }))
        return Failure::hostLookup;
    if (l.contains(QLatin1String("http 403")))
        return Failure::forbidden;
    if (l.contains(QLatin1String("http 5")))
        return Failure::unavailable;
    return Failure::none;
}

// The failure the error's own type, code and status name; none when they name nothing.
Failure typedFailureOf(const UserVisibleErrorFacts& facts)
{
    using F = UserVisibleNetworkFault;
    if (facts.kind == UserVisibleErrorKind::requestUncertain)
        return Failure::requestUncertain;
    const bool service = facts.kind == UserVisibleErrorKind::encryptedHttp || facts.kind == UserVisibleErrorKind::api;
    if (service && facts.code == 1003)
        return Failure::clock;
    switch (facts.network) {
    case F::certificate:
        return Failure::certificate;
    case F::tlsHandshake:
        return Failure::tlsHandshake;
    case F::connectionReset:
        return Failure::connectionReset;
    case F::timeout:
        return Failure::timeout;
    case F::hostLookup:
        return Failure::hostLookup;
    case F::none:
        break;
    }
    if (facts.kind == UserVisibleErrorKind::timeout)
        return Failure::timeout;
    if (facts.httpStatus == 403)
        return Failure::forbidden;
    if (facts.httpStatus && *facts.httpStatus >= 500 && *facts.httpStatus <= 599)
        return Failure::unavailable;
    return Failure::none;
}

bool isBackendRequest(const UserVisibleErrorFacts& facts, const QString& m, const UserVisibleErrorEnvironment& env)
{
    const QUrl url(facts.requestUrl);
    const QString path = url.path();
    bool backend = path == QLatin1String("/api/v2/query") || path == QLatin1String("/api/v2/health");
    for (const QString& host : backendHosts(env))
        backend = backend || (!facts.requestUrl.isEmpty() && url.host() == host);
    if (backend || !facts.peerText)
        return backend;
    // A text from outside can only name the backend in its words.
    backend = m.contains(QLatin1String("/api/v2/query")) || m.contains(QLatin1String("/api/v2/health"));
    for (const QString& host : backendHosts(env))
        backend = backend || m.contains(host);
    return backend;
}

QString classify(const UserVisibleErrorFacts& facts, const QString& m, const QString& d, const std::optional<MiddlewareFailureRecord>& f,
    const UserVisibleErrorEnvironment& env, bool prefix)
{
    const AppLocalizations& t = AppLocalizations::of();
    Failure failure = typedFailureOf(facts);
    if (failure == Failure::none && facts.peerText)
        failure = wordingOf(m);
    if (failure == Failure::requestUncertain)
        return prefix ? t.errorPrefixed(t.requestOutcomeUncertain()) : t.requestOutcomeUncertain();

    auto rule = [&]() -> QString {
        if (facts.kind == UserVisibleErrorKind::recaptcha)
            return m.isEmpty() ? t.recaptchaFailedTryLater() : m;
        switch (failure) {
        case Failure::clock:
            return t.deviceClockWrong();
        case Failure::certificate:
            if (!f || f->attemptedCount < 2)
                return t.certificateVerifyFailed();
            return t.certificateFailedAllEntries(f->attemptedCount);
        case Failure::tlsHandshake:
            return t.middlewareTlsHandshakeFailed();
        case Failure::connectionReset:
            return t.middlewareConnectionReset();
        case Failure::timeout:
            return t.middlewareTimedOut();
        case Failure::hostLookup:
            if (f && f->entryCount > 1 && f->entryCount == f->dnsFailureCount)
                return t.middlewareDnsAllEntriesFailed(f->entryCount);
            return t.middlewareDnsFailed();
        case Failure::forbidden:
            return t.middlewareForbidden();
        case Failure::unavailable:
            return t.middlewareUnavailable();
        case Failure::none:
        case Failure::requestUncertain:
            break;
        }
        if (facts.kind == UserVisibleErrorKind::api || facts.kind == UserVisibleErrorKind::replyCode)
            return d.isEmpty() ? t.requestFailedTryLater() : d;
        if (isBackendRequest(facts, m, env))
            return t.middlewareRequestFailed();
        return d.isEmpty() ? t.operationFailedTryLater() : d;
    };
    const QString text = rule();
    return prefix ? t.errorPrefixed(text) : text;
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
    // The journal and the report keep one wording in every language, so support reads them alike.
    const QString detailText = truncateRunes(detail.isEmpty() ? QStringLiteral("未知错误") : detail, 512); // cjk-ok: stored format
    env.journalAppend(
        tag, QStringLiteral("trace_id=") + result.traceId + QStringLiteral(" type=") + type + QStringLiteral(" detail=") + detailText);
    if (const auto& reporter = userVisibleErrorReporter())
        reporter(result.traceId, tag, type, detailText);

    const AppLocalizations& t = AppLocalizations::of();
    QStringList lines;
    if (!trimmedScenario.isEmpty())
        lines << t.errorDetailScenario(trimmedScenario);
    if (entry)
        lines << t.errorDetailEntry(*entry);
    lines << t.errorDetailTraceId(result.traceId);
    lines << t.errorDetailType(facts.typeName);
    if ((facts.kind == UserVisibleErrorKind::api || facts.kind == UserVisibleErrorKind::encryptedHttp) && facts.code)
        lines << QStringLiteral("status: ") + QString::number(*facts.code);
    if (failure) {
        QString line = t.errorDetailAttempts(failure->attemptedCount, failure->entryCount);
        if (failure->dnsFailureCount >= 1)
            line += t.errorDetailDnsFailures(failure->dnsFailureCount);
        lines << line;
    }
    lines << t.errorDetailText(detail.isEmpty() ? t.unknownError() : detail);
    result.details = lines.join(QLatin1Char('\n'));
    return result;
}

const QRegularExpression& traceLinePattern()
{
    // cjk-ok: the trace label of every language, as other texts carry it
    static const QRegularExpression pattern(QStringLiteral("(?:关联ID|Trace ID)\\s*:\\s*([A-Za-z0-9][A-Za-z0-9_.:-]*)"));
    return pattern;
}

} // namespace

QString encryptedHttpProblemText(EncryptedHttpProblem problem, const QString& message, const QString& serviceMessage)
{
    return encryptedHttpProblemText(AppLocalizations::of(), problem, message, serviceMessage);
}

QString encryptedHttpProblemText(
    const AppLocalizations& t, EncryptedHttpProblem problem, const QString& message, const QString& serviceMessage)
{
    using P = EncryptedHttpProblem;
    switch (problem) {
    case P::serviceStated:
        break;
    case P::replySignatureInvalid:
        return t.replySignatureInvalid();
    case P::replyFieldsMissing:
        return t.replyFieldsMissing();
    case P::replyTimestampType:
        return t.replyTimestampType();
    case P::replyExpired:
        return t.replyExpired();
    case P::replyFieldsType:
        return t.replyFieldsType();
    case P::replyFieldsEncoding:
        return t.replyFieldsEncoding();
    case P::replyIvLength:
        return t.replyIvLength();
    case P::replyTagLength:
        return t.replyTagLength();
    case P::replyDecryptionFailed:
        return t.replyDecryptionFailed();
    case P::keyInvalid:
        return t.serviceKeyInvalid(serviceMessage);
    case P::alreadyProcessed:
        return t.serviceAlreadyProcessed(serviceMessage);
    case P::serviceDecryptionFailed:
        return t.serviceDecryptionFailed(serviceMessage);
    case P::authenticationFailed:
        return t.serviceAuthenticationFailed(serviceMessage);
    case P::tooFrequent:
        return t.serviceTooFrequent(serviceMessage);
    case P::requestFailed:
        return t.serviceRequestFailed();
    }
    return message;
}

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
    facts.peerText = true;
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
