#pragma once

// The demo account's node subscription as a panel serves it: the download route
// (GET /api/v1/client/subscribe?flag=plain|base64|clash[&count=N]) with a strong ETag and
// 304 for a matching If-None-Match, a panel cookie that rotates on every answer, rate limiting
// (429 with a scripted Retry-After) and an account that is expired or over its traffic; and the
// "user.sub" operation, whose raw content and flags follow the same account state.
//
// Test control: GET /control/subscription (the downloads received: cookie, If-None-Match,
// flag), POST /control/subscription {"rate_limit": n, "retry_after": text, "account":
// "active"|"expired"|"traffic_exceeded", "etag": text, "extra_nodes": n (0 to 200000 generated
// shadowsocks nodes after the demo nodes, for memory and load measurements)}, DELETE
// /control/subscription resets.

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devservice/demo_data.h"
#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class SubscriptionFeed {
public:
    explicit SubscriptionFeed(const DemoData& demo);

    void installRoutes(httplib::Server& api);
    void installControl(httplib::Server& control);
    // Replaces the plain "user.sub" with the one that follows the account state.
    void installOperations(OperationRegistry& registry, const SessionRegistry& sessions);

    // The share links of the account as it stands (placeholders when expired or exhausted).
    std::string shareLinks() const;
    // count generated shadowsocks nodes on loopback, for load tests.
    static std::string generatedLinks(int count);
    static std::string generatedClash(int count);
    std::string clashDocument() const;

private:
    struct Received {
        std::string cookie;
        std::string ifNoneMatch;
        std::string flag;
        std::string userAgent;
        int answer = 0;
    };
    std::string bodyFor(const std::string& flag, int count) const;

    const DemoData& demo_;
    mutable std::mutex mutex_;
    std::string account_ = "active";
    int rateLimit_ = 0;
    std::string retryAfter_;
    std::string fixedEtag_;
    int cookieSerial_ = 0;
    int extraNodes_ = 0;
    std::vector<Received> received_;
};

} // namespace devservice
