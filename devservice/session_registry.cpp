/*
 * Creates, looks up and revokes the tokens that tie an account to a device. A session enters
 * through open, issue or adopt, and guarded wraps an operation so that find must accept the token
 * before the handler runs. Keys live in the shared ServiceState under its mutex and sessions here
 * under mutex_; open takes the two locks one after the other, never nested.
 */
#include "devservice/session_registry.h"

namespace devservice {

// Takes state_.mutex() itself, so the caller must not hold it.
Json SessionRegistry::open(const std::string& deviceId, const std::string& accountId, int64_t lifetimeSeconds)
{
    SessionKey key;
    key.keyId = "k_" + hexEncode(randomBytes(12));
    key.deviceId = deviceId;
    key.aesKey = randomBytes(32);
    key.refreshCredential = std::string(kRefreshCredentialPrefix) + hexEncode(randomBytes(20));
    DevSession session;
    session.token = "st_" + hexEncode(randomBytes(24));
    session.deviceId = deviceId;
    session.accountId = accountId;
    session.keyId = key.keyId;
    {
        std::lock_guard lock(state_.mutex());
        key.airportId = state_.airportId();
        key.createdAt = state_.now();
        // A lifetime of zero or less selects the state's default: 0 with keyLifetimeSeconds at
        // 86400 expires one day after createdAt. The session ends with its key.
        key.expiresAt = key.createdAt + (lifetimeSeconds > 0 ? lifetimeSeconds : state_.keyLifetimeSeconds);
        session.expiresAt = key.expiresAt;
        state_.keys[key.keyId] = key;
    }
    {
        std::lock_guard lock(mutex_);
        sessions_[session.token] = session;
    }
    return Json { { "device_id", deviceId }, { "key_id", key.keyId }, { "aes_key", base64Encode(key.aesKey) },
        { "session_token", session.token }, { "account_owner", accountId }, { "expires_at", session.expiresAt } };
}

// The key id and expiry are stored as given; nothing here checks that the key exists.
std::string SessionRegistry::issue(const std::string& deviceId, const std::string& accountId, const std::string& keyId, int64_t expiresAt)
{
    DevSession session;
    session.token = "st_" + hexEncode(randomBytes(24));
    session.deviceId = deviceId;
    session.accountId = accountId;
    session.keyId = keyId;
    session.expiresAt = expiresAt;
    std::lock_guard lock(mutex_);
    sessions_[session.token] = session;
    return session.token;
}

// An existing session under the same token is replaced whole, including its revoked flag.
void SessionRegistry::adopt(const DevSession& session)
{
    std::lock_guard lock(mutex_);
    sessions_[session.token] = session;
}

std::optional<DevSession> SessionRegistry::find(const Json& sessionValue, const std::string& deviceId) const
{
    if (!sessionValue.is_string())
        return std::nullopt;
    int64_t now = state_.now();
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sessionValue.get<std::string>());
    // A session with expiresAt 1000 still works at 1000 and is refused at 1001. The caller gets a
    // copy, which stays valid after the lock is released.
    if (it == sessions_.end() || it->second.revoked || it->second.expiresAt < now || it->second.deviceId != deviceId)
        return std::nullopt;
    return it->second;
}

int SessionRegistry::expire(const std::string& token)
{
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& [t, s] : sessions_) {
        if (!token.empty() && t != token)
            continue;
        // Marked rather than erased, so toJson still lists it. Sessions revoked earlier are
        // counted again.
        s.revoked = true;
        ++n;
    }
    return n;
}

std::function<OperationResult(OperationContext&)> SessionRegistry::guarded(SessionHandler handler) const
{
    // The lambda keeps this, so the registry must outlive every handler made here. Whatever made
    // find refuse, the client gets the same answer.
    return [this, handler](OperationContext& ctx) {
        std::optional<DevSession> session = find(ctx.session, ctx.deviceId);
        if (!session)
            return OperationResult { kInvalidSessionCode, "会话已过期，请重新登录", Json() };
        return handler(ctx, *session);
    };
}

Json SessionRegistry::toJson() const
{
    std::lock_guard lock(mutex_);
    Json a = Json::array();
    for (const auto& [t, s] : sessions_)
        a.push_back({ { "session_token", t }, { "device_id", s.deviceId }, { "account_owner", s.accountId }, { "key_id", s.keyId },
            { "expires_at", s.expiresAt }, { "revoked", s.revoked } });
    return a;
}

} // namespace devservice
