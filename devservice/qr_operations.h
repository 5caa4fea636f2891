#pragma once

// The desktop QR login: "qr.init" opens a login session for the asking device and answers its
// QR content (a "brammoric://confirm-desktop" link naming the session and the airport) and a
// channel secret; "qr.status" answers the session's state to a poll signed with that secret
// (HMAC-SHA256 over the sid, ":" and the poll's time, within 300 s); a signed-in device
// confirms with "auth.confirm_desktop", after which one poll receives a new session token of
// the confirming account for the desktop's device and key, and later polls read "consumed".
//
// Test control: POST /control/qr/confirm {"sid", "account_id"?, "email"?} confirms for the demo
// account unless another is named; POST /control/qr/expire {"sid"}; GET /control/qr/sessions.

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "devservice/demo_data.h"
#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class QrOperations {
public:
    QrOperations(ServiceState& state, SessionRegistry& sessions, const DemoData& demo);

    void install(OperationRegistry& registry);
    void installControl(httplib::Server& server);

    // The wire form of a signed poll: 64 lower-case hex digits.
    static std::string statusSignature(const std::string& channelSecret, const std::string& sid, int64_t ts);

private:
    struct QrSession {
        std::string sid;
        std::string channelSecret;
        std::string deviceId;
        std::string keyId;
        std::string deviceName;
        std::string platform;
        int64_t expiresAt = 0;
        std::string status = "pending"; // pending, confirmed, consumed, expired
        std::string accountId;
        std::string email;
    };

    OperationResult init(OperationContext& ctx);
    OperationResult status(OperationContext& ctx);
    OperationResult confirmDesktop(OperationContext& ctx, const DevSession& session);
    // Marks the session confirmed by the account; false when there is no pending one.
    bool confirm(const std::string& sid, const std::string& accountId, const std::string& email, int64_t now);

    ServiceState& state_;
    SessionRegistry& sessions_;
    std::string demoAccountId_;
    std::string demoEmail_;
    std::mutex mutex_;
    std::map<std::string, QrSession> qrSessions_;
};

} // namespace devservice
