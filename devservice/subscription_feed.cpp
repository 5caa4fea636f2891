/*
 * Serves an account's proxy nodes as a subscription, over an HTTP download route and through the
 * "user.sub" operation. A download is recorded, gets a new cookie, and then ends as 429, 304 or
 * 200, depending on the rate limit and on how its If-None-Match compares with the ETag. Control
 * routes set the account state, limit, ETag and extra nodes that later downloads see, and list the
 * downloads received. All of that state is shared between server threads under mutex_, which
 * shareLinks and bodyFor lock themselves, so neither may be called with it held.
 */
#include "devservice/subscription_feed.h"
#include "devservice/operation_helpers.h"

#include "devservice/account_operations.h"
#include "devservice/exchange.h"
#include "devservice/service_crypto.h"

namespace devservice {

namespace {

// An account that is expired or out of traffic gets one of these links in place of its nodes, with
// the reason readable in the link's name after the #.
constexpr const char* kExpiredLink = "trojan://expired@subscription-expired@127.0.0.1:9#expired";
constexpr const char* kExhaustedLink = "trojan://exhausted@traffic-exceeded@127.0.0.1:9#traffic%20exceeded";

// The first 32 hex digits cover 16 of the 32 hash bytes. The quotes belong to the value, as HTTP
// requires for an entity tag, so equal bodies give equal tags and any comparison must include
// them.
std::string quotedEtag(const std::string& body)
{
    return "\"" + hexEncode(sha256(body)).substr(0, 32) + "\"";
}

} // namespace

SubscriptionFeed::SubscriptionFeed(const DemoData& demo)
    : demo_(demo)
{
}

std::string SubscriptionFeed::shareLinks() const
{
    std::lock_guard lock(mutex_);
    if (account_ == "expired")
        return std::string(kExpiredLink) + "\n";
    if (account_ == "traffic_exceeded")
        return std::string(kExhaustedLink) + "\n";
    // Only an active account reaches this line, so extraNodes_ has no effect in the other two
    // states.
    return AccountOperations::shareLinks(demo_) + generatedLinks(extraNodes_);
}

// The count must not be negative, since the cast to size_t would turn it into an enormous
// reservation. Requests and the control route both limit it to 200000.
std::string SubscriptionFeed::generatedLinks(int count)
{
    std::string out;
    // A line takes at most 85 characters at the largest count, so 96 for each avoids regrowing the
    // string.
    out.reserve(static_cast<size_t>(count) * 96);
    const std::string credentials = base64UrlEncode("chacha20-ietf-poly1305:bench-password");
    // Ports run from 20000 to 59999 and then repeat: entry 40000 gets port 20000 again, but its
    // name, bench-40000, stays unique.
    for (int i = 0; i < count; ++i)
        out += "ss://" + credentials + "@127.0.0.1:" + std::to_string(20000 + i % 40000) + "#bench-" + std::to_string(i) + "\n";
    return out;
}

// Uses the same names, ports and cipher as generatedLinks, so both formats describe the same nodes
// for a given count.
std::string SubscriptionFeed::generatedClash(int count)
{
    std::string out = "proxies:\n";
    out.reserve(static_cast<size_t>(count) * 140);
    for (int i = 0; i < count; ++i)
        out += "  - {name: bench-" + std::to_string(i) + ", type: ss, server: 127.0.0.1, port: " + std::to_string(20000 + i % 40000)
            + ", cipher: chacha20-ietf-poly1305, password: bench-password}\n";
    return out;
}

// Names and passwords go between double quotes without escaping, so the demo data must hold no
// quote or backslash. extraNodes_ is not included here.
std::string SubscriptionFeed::clashDocument() const
{
    const DemoNode& ss = demo_.shadowsocks();
    const DemoNode& trojan = demo_.trojan();
    return "# demo account\nproxies:\n"
           "  - name: \""
        + ss.name + "\"\n    type: ss\n    server: 127.0.0.1\n    port: " + std::to_string(ss.port) + "\n    cipher: " + ss.method
        + "\n    password: \"" + ss.password + "\"\n" + "  - name: \"" + trojan.name
        + "\"\n    type: trojan\n    server: 127.0.0.1\n    port: " + std::to_string(trojan.port) + "\n    password: \"" + trojan.password
        + "\"\n    sni: localhost\n";
}

std::string SubscriptionFeed::bodyFor(const std::string& flag, int count) const
{
    // A positive count bypasses the account state and the demo nodes altogether, so an expired
    // account still gets its generated list.
    if (count > 0)
        return flag == "clash" ? generatedClash(count) : flag == "base64" ? base64Encode(generatedLinks(count)) : generatedLinks(count);
    {
        // The lock has to end with this block, because shareLinks below locks mutex_ again.
        std::lock_guard lock(mutex_);
        if (flag == "clash" && account_ == "active")
            return clashDocument();
    }
    // A clash request for an account that is not active also lands here and gets the single link
    // as plain text, not YAML.
    const std::string links = shareLinks();
    return flag == "plain" || flag == "clash" ? links : base64Encode(links);
}

// The handlers keep this, so the feed must outlive the server.
void SubscriptionFeed::installRoutes(httplib::Server& api)
{
    api.Get("/api/v1/client/subscribe", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string flag = req.has_param("flag") ? req.get_param_value("flag") : "base64";
        int count = 0;
        if (req.has_param("count")) {
            try {
                // stoi throws on text without a leading number and on values beyond int, and both
                // then count as 0, meaning no generated list. Otherwise -5 becomes 0 and 300000
                // becomes 200000.
                count = std::clamp(std::stoi(req.get_param_value("count")), 0, 200000);
            } catch (const std::exception&) {
                count = 0;
            }
        }
        std::string retryAfter;
        bool limited = false;
        std::string fixedEtag;
        std::string cookie;
        size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            index = received_.size();
            // Recorded before the outcome is known; the answer stays 0 until one of the branches
            // below fills it in.
            received_.push_back(
                { req.get_header_value("Cookie"), req.get_header_value("If-None-Match"), flag, req.get_header_value("User-Agent"), 0 });
            // The serial advances on each download, so even a 429 or 304 hands out a new cookie.
            cookie = "panel_session=rotated-" + std::to_string(++cookieSerial_);
            // The limit counts requests, not time: with rate_limit 2, the next two downloads get
            // 429 and the third is served.
            if (rateLimit_ > 0) {
                --rateLimit_;
                limited = true;
                retryAfter = retryAfter_;
                received_[index].answer = 429;
            }
            fixedEtag = fixedEtag_;
        }
        res.set_header("Set-Cookie", cookie + "; Path=/; HttpOnly; Secure");
        if (limited) {
            if (!retryAfter.empty())
                res.set_header("Retry-After", retryAfter);
            res.status = 429;
            res.set_content("rate limited", "text/plain");
            return;
        }
        // Built outside the lock because bodyFor takes mutex_ itself; this is also why fixedEtag
        // was copied out above.
        const std::string body = bodyFor(flag, count);
        // A tag set through the control route wins over the hash, so a client can be told 304 even
        // though the body has changed, or get different bodies under one tag.
        const std::string etag = fixedEtag.empty() ? quotedEtag(body) : fixedEtag;
        res.set_header("ETag", etag);
        // Compared as whole strings, so a weak tag or a list of tags in If-None-Match does not
        // match and the body is sent in full.
        const bool unchanged = req.get_header_value("If-None-Match") == etag;
        {
            std::lock_guard lock(mutex_);
            received_[index].answer = unchanged ? 304 : 200;
        }
        if (unchanged) {
            res.status = 304;
            return;
        }
        res.status = 200;
        res.set_content(body, flag == "clash" ? "text/yaml; charset=utf-8" : "text/plain; charset=utf-8");
    });
}

void SubscriptionFeed::installControl(httplib::Server& control)
{
    control.Get("/control/subscription", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        Json list = Json::array();
        for (const Received& r : received_)
            list.push_back({ { "cookie", r.cookie }, { "if_none_match", r.ifNoneMatch }, { "flag", r.flag }, { "user_agent", r.userAgent },
                { "answer", r.answer } });
        sendJson(res, Json { { "downloads", list }, { "account", account_ }, { "cookie_serial", cookieSerial_ } });
    });
    control.Post("/control/subscription", [this](const httplib::Request& req, httplib::Response& res) {
        // An empty request body counts as an empty object, which changes nothing and answers ok.
        const Json body = req.body.empty() ? Json::object() : parseBoundedJson(req.body);
        if (!body.is_object())
            return sendJson(res, Json { { "error", "body is not a JSON object" } }, 400);
        std::lock_guard lock(mutex_);
        // Only the members present are changed, and a rate_limit, retry_after, etag or account of
        // the wrong type is ignored.
        if (body.contains("rate_limit") && body["rate_limit"].is_number_integer())
            rateLimit_ = body["rate_limit"].get<int>();
        if (body.contains("retry_after") && body["retry_after"].is_string())
            retryAfter_ = body["retry_after"].get<std::string>();
        if (body.contains("etag") && body["etag"].is_string())
            fixedEtag_ = body["etag"].get<std::string>();
        if (body.contains("account") && body["account"].is_string()) {
            const std::string account = body["account"].get<std::string>();
            if (account != "active" && account != "expired" && account != "traffic_exceeded")
                return sendJson(res, Json { { "error", "unknown account state" } }, 400);
            account_ = account;
        }
        if (body.contains("extra_nodes")) {
            // Checked as a 64-bit value before narrowing, so that a number too big for int is
            // refused rather than wrapped into the allowed range.
            if (!body["extra_nodes"].is_number_integer() || body["extra_nodes"].get<int64_t>() < 0
                || body["extra_nodes"].get<int64_t>() > 200000)
                return sendJson(res, Json { { "error", "extra_nodes is not a count from 0 to 200000" } }, 400);
            extraNodes_ = body["extra_nodes"].get<int>();
        }
        sendJson(res, Json { { "ok", true } });
    });
    // Restores the active account and forgets the recorded downloads. The cookie serial restarts
    // too, so the next download gets rotated-1 again.
    control.Delete("/control/subscription", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        account_ = "active";
        rateLimit_ = 0;
        retryAfter_.clear();
        fixedEtag_.clear();
        cookieSerial_ = 0;
        extraNodes_ = 0;
        received_.clear();
        sendJson(res, Json { { "ok", true } });
    });
}

// The guarded handler refers to both this feed and the session registry, so both must outlive the
// operation registry's use of it.
void SubscriptionFeed::installOperations(OperationRegistry& registry, const SessionRegistry& sessions)
{
    registry.add("user.sub",
        Operation { { kQuery }, true, sessions.guarded([this](OperationContext&, const DevSession&) {
                       std::string account;
                       {
                           // Copied in a block of its own so that the lock is released before
                           // shareLinks takes it.
                           std::lock_guard lock(mutex_);
                           account = account_;
                       }
                       Json data = { { "raw", base64Encode(shareLinks()) }, { "format", "base64" }, { "entitlement_generation", 1 } };
                       data["subscription_expired"] = account == "expired";
                       data["quota_exceeded"] = account == "traffic_exceeded";
                       // The code is 0 whatever the account state; a client learns of expiry or
                       // used-up traffic from the two flags and the single link in raw.
                       return OperationResult { 0, "ok", data };
                   }) });
}

} // namespace devservice
