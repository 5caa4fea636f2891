#pragma once

// A well-formed "client-bootstrap@1" document and request clients that answer from a script,
// for the bootstrap tests.

#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/transport/http_request_client.h"
#include "app/transport/socket_error.h"

#include <QMap>

#include <deque>
#include <functional>
#include <memory>

inline Json bootstrapDocument(const char* tenant = "AIRPORT_T")
{
    Json features = { { "enable_register", true }, { "enable_payment", true }, { "enable_invite", true }, { "enable_checkin", true },
        { "enable_transfer", false }, { "email_verify", false }, { "send_verify", false }, { "recaptcha_enable", false },
        { "cs_enabled", true }, { "max_devices", 3 }, { "recaptcha_site_key", nullptr }, { "latency_multiplier", 1.5 } };
    Json branding = Json::object();
    branding["theme_version"] = 1;
    branding["app_name"] = "Velmora";
    branding["button_style"] = "default";
    branding["home_layout"] = "default";
    for (const char* k : { "primary_color", "secondary_color", "accent_color", "gradient_start", "gradient_end", "light_canvas_color",
             "light_surface_color", "light_surface_raised_color", "light_border_color", "surface_color", "card_color", "sidebar_color",
             "text_primary_color", "text_secondary_color", "success_color", "warning_color", "error_color", "latency_low_color",
             "latency_medium_color", "latency_high_color" })
        branding[k] = "#5B59C9";
    for (const char* k : { "logo_url", "help_url", "terms_url", "privacy_url", "support_url", "website_url", "telegram_url" })
        branding[k] = nullptr;
    Json config = Json::object();
    config["service_id"] = tenant;
    config["service_name"] = "Demo";
    config["panel_type"] = "sspanel";
    config["invite_domain"] = nullptr;
    config["dns_list"] = Json::array({ "1.1.1.1", "https://dns.test/dns-query" });
    config["api_domains"] = Json::array({ "https://api.test" });
    config["bootstrap_domains"] = Json::array({ "https://boot.test" });
    config["features"] = features;
    config["branding"] = branding;
    config["subscription"] = { { "update_interval", 3600 }, { "formats", { "clash", "v2ray" } }, { "auto_update", true } };
    config["announcement"] = nullptr;
    return Json { { "api_version", "v3" }, { "schema", "client-bootstrap@1" }, { "config", config },
        { "links", { { "client_contract", "/api/v3/client/contract" } } } };
}

// One scripted answer: a head and a body, or a failure, or no answer at all.
struct ScriptedAnswer {
    int status = 200;
    QMap<QString, QString> headers { { QStringLiteral("content-type"), QStringLiteral("application/json; charset=utf-8") } };
    QByteArray body;
    std::optional<qint64> contentLength;
    bool hang = false;
    bool fail = false;
    // When set, the head waits until the test completes it.
    std::shared_ptr<Completer<void>> gate;

    static ScriptedAnswer json(const Json& value)
    {
        ScriptedAnswer a;
        a.body = compactJson(value);
        return a;
    }
    static ScriptedAnswer withStatus(int status)
    {
        ScriptedAnswer a;
        a.status = status;
        a.body = "{}";
        return a;
    }
};

class ScriptedRequestClient final : public HttpRequestClient {
public:
    ScriptedRequestClient(ScriptedAnswer answer, QStringList* log)
        : m_answer(std::move(answer))
        , m_log(log)
    {
    }
    void setTimeLimit(Duration limit) override { m_limit = limit; }
    QCoro::Task<HttpResponseHead> get(QUrl url, QMap<QString, QString> headers) override
    {
        m_log->append(url.toString() + QStringLiteral(" ") + headers.value(QStringLiteral("X-Airport-ID")));
        if (m_answer.hang)
            co_await m_hung.future();
        if (m_answer.gate)
            co_await m_answer.gate->future();
        if (m_answer.fail)
            throw SocketError(QStringLiteral("refused"));
        co_return HttpResponseHead { m_answer.status, m_answer.headers, m_answer.contentLength };
    }
    QCoro::Task<std::optional<QByteArray>> readBody(qint64 maxBytes) override
    {
        if (m_answer.body.size() > maxBytes)
            co_return std::nullopt;
        co_return QByteArray(m_answer.body);
    }
    // Closing ends a request that never got an answer, as closing its connection does.
    void close() override
    {
        m_closed = true;
        m_hung.failWith(SocketError(QStringLiteral("closed")));
    }
    bool isClosed() const override { return m_closed; }

private:
    ScriptedAnswer m_answer;
    Completer<void> m_hung;
    QStringList* m_log;
    Duration m_limit { 0 };
    bool m_closed = false;
};

// Hands out clients answering by the request path's origin, each from its own queue.
class ScriptedClients {
public:
    std::function<std::shared_ptr<HttpRequestClient>()> factory()
    {
        return [this]() -> std::shared_ptr<HttpRequestClient> {
            ScriptedAnswer next;
            if (!answers.empty()) {
                next = answers.front();
                answers.pop_front();
            } else {
                next.fail = true;
            }
            return std::make_shared<ScriptedRequestClient>(next, &requests);
        };
    }
    std::deque<ScriptedAnswer> answers;
    QStringList requests;
};
