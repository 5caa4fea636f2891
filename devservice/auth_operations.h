#pragma once

// Accounts and their sign-in: "auth.login", "auth.register", "auth.token_login" and
// "auth.logout", one-time e-mail codes ("auth.send_verify"), password reset ("auth.forget")
// and change ("user.change_pwd"), and "session.refresh". Passwords are kept only as salted
// PBKDF2-HMAC-SHA256 digests; the demo account is seeded with its e-mail and password.
//
// Test control: the codes sent (GET /control/auth/codes), the accounts without their digests
// (GET /control/auth/accounts) and one-time login tokens (POST /control/auth/login-tokens).

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "devservice/demo_data.h"
#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class AuthOperations {
public:
    AuthOperations(SessionRegistry& sessions, const DemoData& demo);

    void install(OperationRegistry& registry);
    // The e-mail of the account with this user id; empty for an unknown one.
    std::string emailOf(const std::string& userId);
    // A query body with its password and token parameters masked.
    static Json redactedForLog(Json body);
    void installControl(httplib::Server& server);

private:
    struct Account {
        std::string userId;
        std::string email;
        std::string salt;
        std::string digest;
    };

    OperationResult login(OperationContext& ctx);
    OperationResult registerAccount(OperationContext& ctx);
    OperationResult tokenLogin(OperationContext& ctx);
    OperationResult logout(OperationContext& ctx);
    OperationResult sendVerify(OperationContext& ctx);
    OperationResult forget(OperationContext& ctx);
    OperationResult changePassword(OperationContext& ctx, const DevSession& session);
    // The sign-in reply of an account on the request's device and key.
    OperationResult signedIn(OperationContext& ctx, const Account& account);
    static Account makeAccount(std::string userId, std::string email, const std::string& password);
    static bool passwordMatches(const Account& account, const std::string& password);

    SessionRegistry& sessions_;
    std::mutex mutex_;
    std::map<std::string, Account> accounts_; // by lower-case e-mail
    std::map<std::string, std::string> codes_; // lower-case e-mail -> last code sent
    std::map<std::string, std::string> loginTokens_; // token -> lower-case e-mail
    int64_t nextUserId_ = 1000;
};

} // namespace devservice
