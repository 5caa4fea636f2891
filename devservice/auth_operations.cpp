/*
 * Provides sign-in, registration, password reset, password change and logout as registry
 * operations over in-memory tables of accounts, codes and login tokens. The three sign-in paths
 * each settle on an account and end in signedIn, which issues a session for the device and key.
 * Accounts and codes are keyed by the lower-cased address, so letter case does not matter in
 * lookups. The handlers lock mutex_ for these tables; signedIn locks the state mutex instead, and
 * its callers first copy the account out and let mutex_ go. No handler sends a code anywhere:
 * tests read them through the control routes.
 */
#include "devservice/auth_operations.h"
#include "devservice/operation_helpers.h"

#include "devservice/exchange.h"
#include "devservice/service_crypto.h"
#include "devservice/wire_format.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace devservice {

namespace {

// Operations registered with this path are refused on the other encrypted routes.
const char* const kSession = "/api/v3/client/query";
constexpr int kBadCredentials = 4003;
constexpr int kPbkdf2Iterations = 60000;
constexpr size_t kDigestBytes = 32;
constexpr size_t kMaxEmailBytes = 254;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMinPasswordChars = 6;
// In seconds: 30 * 86400 = 2,592,000, which is 30 days.
constexpr int64_t kSessionLifetime = 30 * 86400;

// A plausible address: one "@" with text on both sides, no blanks or control bytes.
bool plausibleEmail(const std::string& e)
{
    if (e.empty() || e.size() > kMaxEmailBytes)
        return false;
    const auto at = e.find('@');
    // Refuses "ab", "@b", "a@" and "a@b@c"; "a@b" passes, as no dot is required.
    if (at == std::string::npos || at == 0 || at + 1 >= e.size() || e.find('@', at + 1) != std::string::npos)
        return false;
    // Taken as unsigned, so bytes of UTF-8 characters are above 0x7f and not negative, which would
    // count as control bytes.
    return std::none_of(e.begin(), e.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// Gives 32 raw bytes, not text. The same password and salt give the same bytes, which
// passwordMatches relies on. OpenSSL returns 1 on success; anything else throws, and
// ApiRoutes::encrypted then frees the operation's slot.
std::string pbkdf2(const std::string& password, const std::string& salt)
{
    unsigned char out[kDigestBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
            static_cast<int>(salt.size()), kPbkdf2Iterations, EVP_sha256(), sizeof out, out)
        != 1)
        throw std::runtime_error("PBKDF2 failed");
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// Joins four random bytes into one number and keeps its last six decimal digits. The bytes 00 0f
// 42 89 make 1000073, the remainder is 73, and padding gives "000073".
std::string sixDigits()
{
    const Bytes r = randomBytes(4);
    uint32_t v = 0;
    for (unsigned char c : r)
        v = (v << 8) | c;
    std::string code = std::to_string(v % 1000000);
    return std::string(6 - code.size(), '0') + code;
}

Json userJson(const std::string& userId, const std::string& email)
{
    return Json { { "id", userId }, { "email", email } };
}

} // namespace

// Seeds the table with the demo account, so its login works from the start. A missing "account"
// member throws, while missing fields inside it become empty strings.
AuthOperations::AuthOperations(SessionRegistry& sessions, const DemoData& demo)
    : sessions_(sessions)
{
    const Json account = demo.toJson().at("account");
    const std::string email = account.value("email", "");
    accounts_[lower(email)] = makeAccount(account.value("user_id", ""), email, account.value("password", ""));
}

// Searches by value because the table is keyed by address. Returns the address as it was entered,
// not the lower-cased key, and an empty string for an unknown id.
std::string AuthOperations::emailOf(const std::string& userId)
{
    std::lock_guard lock(mutex_);
    for (const auto& [key, account] : accounts_)
        if (account.userId == userId)
            return account.email;
    return {};
}

// Draws a new salt on each call, so a changed password also changes the salt. The password itself
// is not kept.
AuthOperations::Account AuthOperations::makeAccount(std::string userId, std::string email, const std::string& password)
{
    Account a;
    a.userId = std::move(userId);
    a.email = std::move(email);
    a.salt = randomBytes(16);
    a.digest = pbkdf2(password, a.salt);
    return a;
}

// The stored digest cannot be turned back, so the given password is hashed with the account's salt
// and the results are compared.
bool AuthOperations::passwordMatches(const Account& account, const std::string& password)
{
    return constantTimeEquals(pbkdf2(password, account.salt), account.digest);
}

// Works on its own copy, so the body that gets executed keeps its values. Fields that are absent
// are not added, and the log still shows which ones were sent. "k" is the password in login,
// registration and reset.
Json AuthOperations::redactedForLog(Json body)
{
    if (!body.is_object() || !body.contains("p") || !body["p"].is_object())
        return body;
    for (const char* secret : { "k", "old_password", "new_password", "token" })
        if (body["p"].contains(secret))
            body["p"][secret] = "<redacted>";
    return body;
}

// The handlers capture this, so the object must outlive the registry. The boolean makes the route
// layer demand a session string; guarded additionally hands the handler a DevSession. Logout is
// left unguarded so that it can succeed for a session that has already ended.
void AuthOperations::install(OperationRegistry& registry)
{
    registry.add("auth.login", Operation { { kPreAuth }, false, [this](OperationContext& ctx) { return login(ctx); } });
    registry.add("auth.register", Operation { { kPreAuth }, false, [this](OperationContext& ctx) { return registerAccount(ctx); } });
    registry.add("auth.token_login", Operation { { kPreAuth }, false, [this](OperationContext& ctx) { return tokenLogin(ctx); } });
    registry.add("auth.logout", Operation { { kSession }, true, [this](OperationContext& ctx) { return logout(ctx); } });
    registry.add("auth.send_verify", Operation { { kPreAuth }, false, [this](OperationContext& ctx) { return sendVerify(ctx); } });
    registry.add("auth.forget", Operation { { kPreAuth }, false, [this](OperationContext& ctx) { return forget(ctx); } });
    registry.add("user.change_pwd", Operation { { kSession }, true, sessions_.guarded([this](OperationContext& ctx, const DevSession& s) {
                                                   return changePassword(ctx, s);
                                               }) });
    registry.add("session.refresh",
        Operation { { kSession }, true, sessions_.guarded([](OperationContext&, const DevSession&) {
                       return OperationResult { 0, "ok", Json { { "refreshed", true }, { "expires_in_s", kSessionLifetime } } };
                   }) });
}

OperationResult AuthOperations::signedIn(OperationContext& ctx, const Account& account)
{
    std::string credential;
    {
        std::lock_guard lock(ctx.state.mutex());
        // Looked up again, since the lock was released after the envelope was opened and the key
        // may have gone since.
        auto it = ctx.state.keys.find(ctx.keyId);
        if (it == ctx.state.keys.end())
            return refuse(1001, "unknown key");
        // Filled at most once and kept with the key, so later sign-ins under the same key return
        // the same credential.
        if (it->second.refreshCredential.empty())
            it->second.refreshCredential = std::string(kRefreshCredentialPrefix) + hexEncode(randomBytes(20));
        credential = it->second.refreshCredential;
    }
    // Called after the state lock is released, with the account, device and key the session
    // belongs to.
    const std::string token = sessions_.issue(ctx.deviceId, account.userId, ctx.keyId, ctx.state.now() + kSessionLifetime);
    Json d = Json::object();
    d["s"] = token;
    d["refresh_credential"] = credential;
    d["u"] = userJson(account.userId, account.email);
    d["caps"] = Json { { "send_verify", true }, { "forget_password", true } };
    return OperationResult { 0, "ok", d };
}

OperationResult AuthOperations::login(OperationContext& ctx)
{
    const std::string email = textParam(ctx.params, "e");
    const std::string password = textParam(ctx.params, "k");
    // The size limits come before the hashing, so an oversized password is refused without that
    // cost.
    if (email.empty() || password.empty() || email.size() > kMaxEmailBytes || password.size() > kMaxPasswordBytes)
        return refuse(kBadParamsCode, "请输入邮箱和密码");
    Account account;
    {
        std::lock_guard lock(mutex_);
        auto it = accounts_.find(lower(email));
        // An unknown address gets the same code and text as a wrong password.
        if (it == accounts_.end())
            return refuse(kBadCredentials, "邮箱或密码错误");
        // Copied so that the 60000 hashing rounds run outside the lock and do not hold up other
        // requests.
        account = it->second;
    }
    if (!passwordMatches(account, password))
        return refuse(kBadCredentials, "邮箱或密码错误");
    return signedIn(ctx, account);
}

OperationResult AuthOperations::registerAccount(OperationContext& ctx)
{
    const std::string email = textParam(ctx.params, "e");
    const std::string password = textParam(ctx.params, "k");
    const std::string code = textParam(ctx.params, "ec");
    if (!plausibleEmail(email))
        return refuse(kBadParamsCode, "邮箱格式不正确");
    if (password.size() < kMinPasswordChars || password.size() > kMaxPasswordBytes)
        return refuse(kBadParamsCode, "密码长度必须为 6 到 1024 个字符");
    Account account;
    {
        // Held from the duplicate check to the insertion, so two registrations of one address
        // cannot both succeed.
        std::lock_guard lock(mutex_);
        const std::string key = lower(email);
        if (accounts_.count(key))
            return refuse(kBadParamsCode, "该邮箱已被注册");
        // The code is optional: without one the account is created directly; one that is given
        // must match and is then used up.
        if (!code.empty()) {
            auto sent = codes_.find(key);
            if (sent == codes_.end() || !constantTimeEquals(sent->second, code))
                return refuse(kBadParamsCode, "验证码错误");
            codes_.erase(sent);
        }
        account = makeAccount(std::to_string(nextUserId_++), email, password);
        accounts_[key] = account;
    }
    return signedIn(ctx, account);
}

OperationResult AuthOperations::tokenLogin(OperationContext& ctx)
{
    const std::string token = textParam(ctx.params, "token");
    Account account;
    {
        std::lock_guard lock(mutex_);
        auto it = loginTokens_.find(token);
        if (token.empty() || it == loginTokens_.end())
            return refuse(kBadCredentials, "登录令牌无效或已过期");
        // The owner is looked up before the erase, which invalidates the iterator. The token is
        // spent even when its account no longer exists.
        auto owner = accounts_.find(it->second);
        loginTokens_.erase(it);
        if (owner == accounts_.end())
            return refuse(kBadCredentials, "登录令牌无效或已过期");
        account = owner->second;
    }
    return signedIn(ctx, account);
}

OperationResult AuthOperations::logout(OperationContext& ctx)
{
    // Ending a session that is already gone is still a logout that succeeded.
    if (sessions_.find(ctx.session, ctx.deviceId))
        sessions_.expire(ctx.session.get<std::string>());
    return OperationResult { 0, "ok", Json::object() };
}

// A new code replaces the earlier one for that address. It is stored whether or not an account
// exists, since registration can ask for it too.
OperationResult AuthOperations::sendVerify(OperationContext& ctx)
{
    const std::string email = textParam(ctx.params, "e");
    if (!plausibleEmail(email))
        return refuse(kBadParamsCode, "邮箱格式不正确");
    std::lock_guard lock(mutex_);
    codes_[lower(email)] = sixDigits();
    return OperationResult { 0, "ok", Json::object() };
}

// Works in two calls: the address alone creates a code, and a second call with that code and a new
// password sets it.
OperationResult AuthOperations::forget(OperationContext& ctx)
{
    const std::string email = textParam(ctx.params, "e");
    const std::string code = textParam(ctx.params, "ec");
    const std::string password = textParam(ctx.params, "k");
    if (!plausibleEmail(email))
        return refuse(kBadParamsCode, "邮箱格式不正确");
    std::lock_guard lock(mutex_);
    const std::string key = lower(email);
    if (code.empty()) {
        // The address alone asks for a reset code; unknown addresses are not revealed.
        if (accounts_.count(key))
            codes_[key] = sixDigits();
        return OperationResult { 0, "ok", Json::object() };
    }
    auto sent = codes_.find(key);
    auto account = accounts_.find(key);
    // No code requested, no account and a wrong code all get one answer.
    if (sent == codes_.end() || account == accounts_.end() || !constantTimeEquals(sent->second, code))
        return refuse(kBadParamsCode, "验证码错误");
    // Tested before the code is erased, so after a password of the wrong length the same code can
    // be tried again.
    if (password.size() < kMinPasswordChars || password.size() > kMaxPasswordBytes)
        return refuse(kBadParamsCode, "密码长度必须为 6 到 1024 个字符");
    codes_.erase(sent);
    // The id and address are carried over, so the account stays the same apart from salt and
    // digest.
    account->second = makeAccount(account->second.userId, account->second.email, password);
    return OperationResult { 0, "ok", Json::object() };
}

OperationResult AuthOperations::changePassword(OperationContext& ctx, const DevSession& session)
{
    const std::string current = textParam(ctx.params, "old_password");
    const std::string next = textParam(ctx.params, "new_password");
    if (next.size() < kMinPasswordChars || next.size() > kMaxPasswordBytes)
        return refuse(kBadParamsCode, "密码长度必须为 6 到 1024 个字符");
    std::lock_guard lock(mutex_);
    // The session carries an account id while the table is keyed by address, hence the scan.
    for (auto& [key, account] : accounts_) {
        if (account.userId != session.accountId)
            continue;
        if (!passwordMatches(account, current))
            return refuse(kBadCredentials, "旧密码错误");
        // Assigns to the existing entry without changing the map's structure, then leaves the
        // loop.
        account = makeAccount(account.userId, account.email, next);
        return OperationResult { 0, "ok", Json::object() };
    }
    // Reached when the session's account id is not in the table.
    return refuse(kBadCredentials, "账户不存在");
}

// Gives a test what a user would otherwise receive: the pending codes and one-time login tokens.
void AuthOperations::installControl(httplib::Server& server)
{
    server.Get("/control/auth/codes", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        Json codes = Json::object();
        for (const auto& [email, code] : codes_)
            codes[email] = code;
        sendJson(res, codes);
    });
    server.Get("/control/auth/accounts", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        Json list = Json::array();
        for (const auto& [key, account] : accounts_)
            list.push_back(userJson(account.userId, account.email));
        sendJson(res, list);
    });
    // {"email": address}: a one-time token for "auth.token_login" of that account.
    server.Post("/control/auth/login-tokens", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBoundedJson(req.body);
        // Lower-cased here because tokenLogin uses the stored address directly as a key into
        // accounts_. A body that is not an object gives an empty address.
        const std::string email = body.is_object() ? lower(body.value("email", "")) : std::string();
        std::lock_guard lock(mutex_);
        if (!accounts_.count(email))
            return sendJson(res, Json { { "error", "unknown account" } }, 404);
        const std::string token = "lt_" + hexEncode(randomBytes(16));
        loginTokens_[token] = email;
        sendJson(res, Json { { "token", token } });
    });
}

} // namespace devservice
