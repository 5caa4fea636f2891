#include "devservice/qr_operations.h"
#include "devservice/operation_helpers.h"

#include "devservice/exchange.h"
#include "devservice/service_crypto.h"

#include <ctime>

namespace devservice {

namespace {

constexpr int kBadSignature = 4003;
constexpr int64_t kSessionSeconds = 180;
constexpr int64_t kPollWindowSeconds = 300;
constexpr int64_t kTokenLifetime = 30 * 86400;

std::string isoUtc(int64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Base64url of 32 random bytes: 43 characters of the session alphabet.
std::string sessionToken()
{
    return base64UrlEncode(randomBytes(32));
}

bool isDecimal(const std::string& text)
{
    if (text.empty() || text.size() > 12)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

QrOperations::QrOperations(ServiceState& state, SessionRegistry& sessions, const DemoData& demo)
    : state_(state)
    , sessions_(sessions)
    , demoAccountId_(demo.toJson()["account"]["user_id"].get<std::string>())
    , demoEmail_(demo.toJson()["account"]["email"].get<std::string>())
{
}

std::string QrOperations::statusSignature(const std::string& channelSecret, const std::string& sid, int64_t ts)
{
    return hexEncode(hmacSha256(channelSecret, sid + ":" + std::to_string(ts)));
}

void QrOperations::install(OperationRegistry& registry)
{
    registry.add("qr.init", Operation { { kPreAuth }, false, [this](OperationContext& ctx) { return init(ctx); } });
    registry.add("qr.status", Operation { { kPreAuth }, false, [this](OperationContext& ctx) { return status(ctx); } });
    registry.add("auth.confirm_desktop",
        Operation {
            { kQuery }, true, sessions_.guarded([this](OperationContext& ctx, const DevSession& s) { return confirmDesktop(ctx, s); }) });
}

OperationResult QrOperations::init(OperationContext& ctx)
{
    QrSession s;
    s.sid = sessionToken();
    s.channelSecret = sessionToken();
    s.deviceId = ctx.deviceId;
    s.keyId = ctx.keyId;
    s.deviceName = textParam(ctx.params, "dn").substr(0, 128);
    s.platform = textParam(ctx.params, "pf").substr(0, 32);
    const int64_t now = ctx.state.now();
    s.expiresAt = now + kSessionSeconds;
    const std::string airport = ctx.state.airportId();
    Json d = Json::object();
    d["sid"] = s.sid;
    d["channel_secret"] = s.channelSecret;
    d["qr_content"] = "brammoric://confirm-desktop?sid=" + s.sid + "&airport=" + percentEncode(airport)
        + "&name=" + percentEncode(s.deviceName) + "&platform=" + percentEncode(s.platform);
    d["expires_in_seconds"] = kSessionSeconds;
    d["expires_at"] = isoUtc(s.expiresAt);
    std::lock_guard lock(mutex_);
    qrSessions_[s.sid] = s;
    return OperationResult { 0, "ok", d };
}

OperationResult QrOperations::status(OperationContext& ctx)
{
    const std::string sid = textParam(ctx.params, "sid");
    const std::string ts = textParam(ctx.params, "ts");
    const std::string sig = textParam(ctx.params, "sig");
    if (sid.empty() || !isDecimal(ts) || sig.size() != 64)
        return refuse(kBadParamsCode, "sid, ts and sig are required");
    const int64_t now = ctx.state.now();
    const int64_t when = std::stoll(ts);
    if (when < now - kPollWindowSeconds || when > now + kPollWindowSeconds)
        return refuse(kBadParamsCode, "poll time outside the window");
    std::lock_guard lock(mutex_);
    auto it = qrSessions_.find(sid);
    // Another device's session is as good as unknown to this one.
    if (it == qrSessions_.end() || it->second.deviceId != ctx.deviceId)
        return OperationResult { 0, "ok", Json { { "status", "not_found" } } };
    QrSession& s = it->second;
    if (!constantTimeEquals(sig, statusSignature(s.channelSecret, sid, when)))
        return refuse(kBadSignature, "invalid poll signature");
    if (s.status == "pending" && now > s.expiresAt)
        s.status = "expired";
    if (s.status != "confirmed")
        return OperationResult { 0, "ok", Json { { "status", s.status } } };
    // One poll takes the session; later ones read it used.
    DevSession session;
    session.token = hexEncode(randomBytes(32));
    session.deviceId = s.deviceId;
    session.accountId = s.accountId;
    session.keyId = ctx.keyId;
    session.expiresAt = now + kTokenLifetime;
    sessions_.adopt(session);
    s.status = "consumed";
    Json user = Json { { "id", s.accountId } };
    if (!s.email.empty())
        user["email"] = s.email;
    return OperationResult { 0, "ok",
        Json { { "status", "confirmed" }, { "session_token", session.token }, { "airport_id", ctx.state.airportId() },
            { "user_info", user } } };
}

bool QrOperations::confirm(const std::string& sid, const std::string& accountId, const std::string& email, int64_t now)
{
    std::lock_guard lock(mutex_);
    auto it = qrSessions_.find(sid);
    if (it == qrSessions_.end() || it->second.status != "pending" || now > it->second.expiresAt)
        return false;
    it->second.status = "confirmed";
    it->second.accountId = accountId;
    it->second.email = email;
    return true;
}

OperationResult QrOperations::confirmDesktop(OperationContext& ctx, const DevSession& session)
{
    const std::string sid = textParam(ctx.params, "sid");
    if (sid.empty())
        return refuse(kBadParamsCode, "sid is required");
    const std::string email = session.accountId == demoAccountId_ ? demoEmail_ : std::string();
    if (!confirm(sid, session.accountId, email, ctx.state.now()))
        return refuse(4004, "登录会话不存在或已失效");
    return OperationResult { 0, "ok", Json::object() };
}

void QrOperations::installControl(httplib::Server& server)
{
    server.Post("/control/qr/confirm", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBoundedJson(req.body);
        if (!body.is_object() || !body.contains("sid") || !body["sid"].is_string())
            return sendJson(res, Json { { "error", "sid is required" } }, 400);
        const std::string account = body.value("account_id", demoAccountId_);
        const std::string email = body.value("email", account == demoAccountId_ ? demoEmail_ : std::string());
        const bool ok = confirm(body["sid"].get<std::string>(), account, email, state_.now());
        sendJson(res, Json { { "confirmed", ok } }, ok ? 200 : 404);
    });
    server.Post("/control/qr/expire", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBoundedJson(req.body);
        std::lock_guard lock(mutex_);
        auto it = body.is_object() && body.contains("sid") && body["sid"].is_string() ? qrSessions_.find(body["sid"].get<std::string>())
                                                                                      : qrSessions_.end();
        if (it == qrSessions_.end())
            return sendJson(res, Json { { "expired", false } }, 404);
        it->second.status = "expired";
        sendJson(res, Json { { "expired", true } });
    });
    server.Get("/control/qr/sessions", [this](const httplib::Request&, httplib::Response& res) {
        Json a = Json::array();
        std::lock_guard lock(mutex_);
        for (const auto& [sid, s] : qrSessions_)
            a.push_back({ { "sid", sid }, { "device_id", s.deviceId }, { "status", s.status }, { "device_name", s.deviceName },
                { "platform", s.platform }, { "expires_at", s.expiresAt } });
        sendJson(res, Json { { "sessions", a } });
    });
}

} // namespace devservice
