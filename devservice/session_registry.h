#pragma once

// Signed-in sessions: a session token names one account on one device and travels as the
// query body's "s". Tests open sessions through the test-control port (a session key and a
// token at once) and expire them there; operations that need a session check it here.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "devservice/operation_registry.h"
#include "devservice/service_state.h"

namespace devservice {

struct DevSession {
    std::string token;
    std::string deviceId;
    std::string accountId;
    std::string keyId;
    int64_t expiresAt = 0;
    bool revoked = false;
};

// The inner code of a query whose session is missing, unknown, expired or another device's.
inline constexpr int kInvalidSessionCode = 2002;

class SessionRegistry {
public:
    explicit SessionRegistry(ServiceState& state)
        : state_(state)
    {
    }

    // Issues a session key for the device and a session of the account bound to it:
    // {"device_id", "key_id", "aes_key" (base64), "session_token", "account_owner", "expires_at"}.
    Json open(const std::string& deviceId, const std::string& accountId, int64_t lifetimeSeconds);

    // A session of the account on the device, bound to the device's current key: its token.
    std::string issue(const std::string& deviceId, const std::string& accountId, const std::string& keyId, int64_t expiresAt);
    // A session under a token the caller chose (the desktop QR login's 64 hex digits).
    void adopt(const DevSession& session);

    // The session the body's "s" names when it is usable from this device; none otherwise.
    std::optional<DevSession> find(const Json& sessionValue, const std::string& deviceId) const;

    // Expires the session with this token, or every session when the token is empty.
    int expire(const std::string& token);
    Json toJson() const;

    using SessionHandler = std::function<OperationResult(OperationContext&, const DevSession&)>;
    // A handler that runs only for a usable session and answers kInvalidSessionCode otherwise.
    std::function<OperationResult(OperationContext&)> guarded(SessionHandler handler) const;

private:
    ServiceState& state_;
    mutable std::mutex mutex_;
    std::map<std::string, DevSession> sessions_;
};

} // namespace devservice
