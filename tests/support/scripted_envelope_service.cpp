#include "tests/support/scripted_envelope_service.h"

ScriptedEnvelopeService::ScriptedEnvelopeService(Clock* clock)
    : middleware(std::make_unique<MiddlewareManager>(clock))
    , scope([this] { return tenant; }, sessions)
{
    keys.key = QByteArray(32, 'K');
    keys.currentKeyId = QStringLiteral("k1");
    keys.token = QStringLiteral("session-1");
    keys.owner = QStringLiteral("owner-1");
    storage.put(QStringLiteral("device_id"), QStringLiteral("dev-1"));
    core.initialized = true;
    EncryptedHttp::Dependencies deps;
    deps.keys = &keys;
    deps.storage = &storage;
    deps.middleware = middleware.get();
    deps.core = &core;
    deps.scope = &scope;
    deps.post = [this](QString url, Json envelope, HttpHeaders headers, Duration) {
        return post(std::move(url), std::move(envelope), std::move(headers));
    };
    deps.requestBaseUrls = [this] { return baseUrls; };
    m_http = std::make_unique<EncryptedHttp>(deps);
}

std::vector<EnvelopeRequest> ScriptedEnvelopeService::of(const QString& action) const
{
    std::vector<EnvelopeRequest> out;
    for (const auto& r : received)
        if (r.body.value("a", std::string()) == action.toStdString())
            out.push_back(r);
    return out;
}

QCoro::Task<TetherResponse> ScriptedEnvelopeService::post(QString url, Json envelope, HttpHeaders headers)
{
    EnvelopeRequest request { url, headers, Json() };
    const QByteArray key = keys.key;
    // The key a journaled request pins may be an older one; both are known to this service.
    QByteArray openKey = key;
    if (request.header("X-Key-ID") == QLatin1String("k-old"))
        openKey = QByteArray(32, 'O');
    request.body = parseJson(EncryptedHttp::openResponseEnvelope(envelope, openKey).toUtf8()).value_or(Json());
    received.push_back(request);
    for (auto it = baseFaults.begin(); it != baseFaults.end(); ++it) {
        if (url.startsWith(it.key()) && it.value().failure)
            std::rethrow_exception(it.value().failure);
    }
    const QString action = toQString(request.body.value("a", std::string()));
    EnvelopeAnswer answer;
    auto& queue = m_scripts[action];
    if (!queue.empty()) {
        answer = queue.front()(request);
        queue.pop_front();
    } else {
        answer = fallback(request);
    }
    if (answer.failure)
        std::rethrow_exception(answer.failure);
    if (answer.raw)
        co_return TetherResponse { answer.status, *answer.raw, {} };
    const Json sealed = EncryptedHttp::buildRequestEnvelope(*answer.inner, openKey);
    Json outer = Json { { "code", 0 } };
    for (auto it = sealed.begin(); it != sealed.end(); ++it)
        outer[it.key()] = it.value();
    co_return TetherResponse { answer.status, compactJsonText(outer), {} };
}
