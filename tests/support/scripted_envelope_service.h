#pragma once

// The service's side of the encrypted envelope, in process: EncryptedHttp posts to it, it
// opens the body with the key the request names and answers from a script per action (an
// inner reply to seal, a raw outer answer, or a transport failure). Everything it received is
// kept for the test to look at.

#include "app/api/middleware_manager.h"
#include "app/api/request_scope.h"
#include "app/transport/encrypted_http.h"
#include "tests/support/fake_key_manager.h"
#include "tests/support/fake_provider_core.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fake_session_cache.h"

#include <QMap>

#include <deque>
#include <exception>
#include <functional>
#include <memory>

struct EnvelopeRequest {
    QString url;
    HttpHeaders headers;
    Json body; // opened
    QString header(const char* name) const
    {
        for (const auto& h : headers)
            if (h.first.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return h.second;
        return QString();
    }
    bool hasHeader(const char* name) const
    {
        for (const auto& h : headers)
            if (h.first.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
};

struct EnvelopeAnswer {
    int status = 200;
    std::optional<Json> inner;
    std::optional<QString> raw;
    std::exception_ptr failure;

    static EnvelopeAnswer data(Json d = Json::object())
    {
        return EnvelopeAnswer { 200, Json { { "c", 0 }, { "m", "ok" }, { "d", d } }, {}, {} };
    }
    static EnvelopeAnswer code(int c, const char* m = "refused", Json receipt = Json())
    {
        Json inner = Json { { "c", c }, { "m", m }, { "d", nullptr } };
        if (!receipt.is_null())
            inner["operation_receipt"] = receipt;
        return EnvelopeAnswer { 200, inner, {}, {} };
    }
    static EnvelopeAnswer outer(int c)
    {
        return EnvelopeAnswer { 200, {}, compactJsonText(Json { { "code", c }, { "message", "m" } }), {} };
    }
    template <typename E> static EnvelopeAnswer fail(E e) { return EnvelopeAnswer { 0, {}, {}, std::make_exception_ptr(std::move(e)) }; }
};

class ScriptedEnvelopeService {
public:
    using Handler = std::function<EnvelopeAnswer(const EnvelopeRequest&)>;

    ScriptedEnvelopeService(Clock* clock = nullptr);

    // An EncryptedHttp over this service and the fakes below.
    EncryptedHttp& http() { return *m_http; }

    // Answers of one action, in order; after the last, the default answer.
    void script(const QString& action, std::deque<Handler> handlers) { m_scripts[action] = std::move(handlers); }
    void script(const QString& action, EnvelopeAnswer answer)
    {
        m_scripts[action].push_back([answer](const EnvelopeRequest&) { return answer; });
    }
    Handler fallback = [](const EnvelopeRequest&) { return EnvelopeAnswer::data(); };

    std::vector<EnvelopeRequest> received;
    std::vector<EnvelopeRequest> of(const QString& action) const;

    FakeKeyManager keys;
    FakeSecureStorage storage;
    FakeSessionCache sessions;
    FakeProviderCore core;
    std::unique_ptr<MiddlewareManager> middleware;
    QString tenant = QStringLiteral("T1");
    RequestScope scope;
    QStringList baseUrls { QStringLiteral("https://api.test") };
    // Answers per base URL before the scripts run (a failure moves the failover on).
    QMap<QString, EnvelopeAnswer> baseFaults;

private:
    QCoro::Task<TetherResponse> post(QString url, Json envelope, HttpHeaders headers);
    std::unique_ptr<EncryptedHttp> m_http;
    QMap<QString, std::deque<Handler>> m_scripts;
};
