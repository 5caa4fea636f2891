#include "app/api/api_errors.h"
#include "app/api/api_exception.h"
#include "app/auth/auth_api.h"
#include "app/auth/qr_login_error.h"
#include "app/storage/session_cache_stale.h"
#include "tests/auth/auth_test_rig.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_auth_neighbours.h"
#include "tests/support/fixtures.h"
#include "tests/support/ready_task.h"

#include <gtest/gtest.h>

namespace {

class AuthApiTest : public VirtualTimeTest {
protected:
    AuthApiTest()
    {
        AuthApi::Dependencies deps;
        deps.lifecycle = &lifecycle;
        deps.sessions = &rig.sessions;
        deps.neighbours = &neighbours;
        deps.query = [this](QString op, Json params, QueryClient::OnMutationReply onReply) { return fakeQuery(op, params, onReply); };
        deps.userInfoCached = [this] { return userInfoReply; };
        deps.airportId = [this] { return rig.airport; };
        deps.commitSessionBundle = [this](KeyManager::SessionCommit commit) {
            neighbours.calls << QStringLiteral("commit");
            return rig.commitBundle(std::move(commit));
        };
        deps.clearStoredAuthValues = [this] {
            neighbours.calls << QStringLiteral("stored_auth");
            return doneTask();
        };
        deps.refreshAirportQuietly = [] {};
        api = std::make_unique<AuthApi>(deps);
    }
    template <typename T> T run(QCoro::Task<T> task) { return awaitVirtual(clock(), std::move(task)); }
    template <typename T> std::exception_ptr failureOf(QCoro::Task<T> task)
    {
        try {
            run(std::move(task));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    QCoro::Task<Json> fakeQuery(QString op, Json params, QueryClient::OnMutationReply onReply)
    {
        queries.append({ op, params });
        if (onReply)
            co_await onReply(Json::object());
        co_return Json::object();
    }
    void signedIn()
    {
        rig.bundle["session_token"] = "st_live";
        rig.bundle["account_owner"] = "user-7";
        rig.saveBundle();
    }

    AuthTestRig rig;
    ClientAuthLifecycle lifecycle { rig.dependencies() };
    FakeAuthNeighbours neighbours;
    std::unique_ptr<AuthApi> api;
    QList<QPair<QString, Json>> queries;
    Future<Json> userInfoReply = Future<Json>::ready(Json::object());
};

TEST_F(AuthApiTest, ALoginStartsANewSessionAndStoresItsUserAndCapabilities)
{
    const qint64 before = rig.sessions.generation();
    Json reply = AuthTestRig::signInReply("st_one");
    reply["d"]["caps"] = Json { { "send_verify", true } };
    rig.replies.push_back(AuthTestRig::replyWith(reply));
    const Json user = run(api->login(QStringLiteral("  a@b.test \t"), QStringLiteral(" pass word ")));
    EXPECT_EQ(user.at("id"), "user-7");
    EXPECT_EQ(rig.sessions.generation(), before + 1);
    ASSERT_EQ(rig.sent.size(), 1);
    // The address is trimmed; blanks in the password stay.
    EXPECT_EQ(rig.sent[0].body.at("p"), (Json { { "e", "a@b.test" }, { "k", " pass word " } }));
    EXPECT_EQ(rig.sent[0].generation, before + 1);
    EXPECT_TRUE(rig.sessions.capFlag(QStringLiteral("send_verify")));
    EXPECT_EQ(rig.sessions.user, user);
    // The lifecycle committed the session; commitCredentials adds no second commit.
    EXPECT_EQ(rig.commits.size(), 1);
}

TEST_F(AuthApiTest, RegistrationSendsTheOptionalCodesOnlyWhenGiven)
{
    rig.replies.push_back(AuthTestRig::replyWith(AuthTestRig::signInReply("st_r1")));
    run(api->registerAccount(QStringLiteral("n@b.test"), QStringLiteral("secret1"), std::nullopt, QString()));
    rig.replies.push_back(AuthTestRig::replyWith(AuthTestRig::signInReply("st_r2")));
    run(api->registerAccount(QStringLiteral("m@b.test"), QStringLiteral("secret1"), QStringLiteral("123456"), QStringLiteral("INV")));
    ASSERT_EQ(rig.sent.size(), 2);
    EXPECT_EQ(compactJsonText(rig.sent[0].body.at("p")), QStringLiteral(R"({"e":"n@b.test","k":"secret1"})"));
    EXPECT_EQ(compactJsonText(rig.sent[1].body.at("p")), QStringLiteral(R"({"e":"m@b.test","ec":"123456","ic":"INV","k":"secret1"})"));
}

TEST_F(AuthApiTest, AReplyWithoutTokenOrIdentityIsAFormatErrorAndNothingIsCached)
{
    Json noUser = AuthTestRig::signInReply("st_x");
    noUser["d"]["u"] = Json { { "id", 0 }, { "uid", "null" }, { "name", "a" } };
    rig.replies.push_back(AuthTestRig::replyWith(noUser));
    const std::exception_ptr e = failureOf(api->login(QStringLiteral("a@b.test"), QStringLiteral("p")));
    ASSERT_NE(e, nullptr);
    try {
        std::rethrow_exception(e);
    } catch (const ApiFormatError& f) {
        EXPECT_EQ(f.message(), QStringLiteral("authentication response did not contain a stable user identity"));
    }
    EXPECT_FALSE(rig.sessions.user.has_value());
}

TEST_F(AuthApiTest, TokenLoginChecksItsArgumentsBeforeAnythingIsSent)
{
    struct Row {
        const char* token;
        const char* airport;
        const char* message;
    };
    const Row rows[] = {
        { "  ", "AIRPORT_3B71E9D04A62", "token is required" },
        { "tok", " ", "airportId is required" },
        { "tok", "AIRPORT_OTHER", "link of another airport" },
    };
    for (const Row& row : rows) {
        const std::exception_ptr e = failureOf(api->tokenLogin(QString::fromUtf8(row.token), QString::fromUtf8(row.airport)));
        ASSERT_NE(e, nullptr) << row.message;
        try {
            std::rethrow_exception(e);
        } catch (const AppError& error) {
            EXPECT_EQ(error.message(), QString::fromUtf8(row.message));
        }
    }
    EXPECT_TRUE(rig.sent.isEmpty());
    EXPECT_EQ(rig.sessions.invalidations, 0);

    // A padded airport identifier is the current one; a reply without "caps" stores the user only.
    rig.replies.push_back(AuthTestRig::replyWith(AuthTestRig::signInReply("st_t")));
    const Json user = run(api->tokenLogin(QStringLiteral(" tok "), QStringLiteral("  AIRPORT_3B71E9D04A62 ")));
    ASSERT_EQ(rig.sent.size(), 1);
    EXPECT_EQ(rig.sent[0].body.at("a"), "auth.token_login");
    EXPECT_EQ(rig.sent[0].body.at("p"), (Json { { "token", "tok" } }));
    EXPECT_EQ(rig.sessions.user, user);
    EXPECT_FALSE(rig.sessions.caps.has_value());
}

TEST_F(AuthApiTest, ALogoutClearsTheAccountInOrderAndKeepsTheOwner)
{
    signedIn();
    rig.replies.push_back(AuthTestRig::replyWith(Json { { "v", 2 }, { "c", 0 }, { "m", "ok" }, { "d", Json::object() } }));
    run(api->logout());
    EXPECT_EQ(neighbours.calls,
        (QStringList { QStringLiteral("chat"), QStringLiteral("affinity"), QStringLiteral("entry_pool"), QStringLiteral("commit") }));
    EXPECT_TRUE(rig.bundle.at("session_token").is_null());
    EXPECT_EQ(rig.bundle.at("account_owner"), "user-7");
    ASSERT_FALSE(rig.commits.isEmpty());
    EXPECT_TRUE(rig.commits.last().clearRefreshCredential);
}

TEST_F(AuthApiTest, ALogoutTheServiceNeverHeardStillSignsOutAndThenFails)
{
    signedIn();
    rig.replies.push_back([](const AuthTestRig::Sent&) -> Json { throw TimeoutError(); });
    EXPECT_THROW(run(api->logout()), TimeoutError);
    EXPECT_EQ(neighbours.calls,
        (QStringList { QStringLiteral("chat"), QStringLiteral("affinity"), QStringLiteral("entry_pool"), QStringLiteral("commit") }));
    EXPECT_TRUE(rig.bundle.at("session_token").is_null());
}

TEST_F(AuthApiTest, ALogoutOvertakenByANewSessionClearsNothing)
{
    signedIn();
    rig.replies.push_back([this](const AuthTestRig::Sent&) {
        rig.sessions.invalidate();
        return Json { { "v", 2 }, { "c", 0 }, { "m", "ok" }, { "d", Json::object() } };
    });
    EXPECT_THROW(run(api->logout()), SessionCacheStale);
    EXPECT_TRUE(neighbours.calls.isEmpty());
    EXPECT_EQ(rig.bundle.at("session_token"), "st_live");
}

TEST_F(AuthApiTest, CommitCredentialsWithATokenChangesNothing)
{
    run(api->commitCredentials(rig.sessions.generation(), QStringLiteral("vrc_x"), QStringLiteral("st_x")));
    EXPECT_TRUE(rig.commits.isEmpty());
}

TEST_F(AuthApiTest, CodePasswordAndConfirmationOperationsSendTheirParameters)
{
    run(api->sendVerifyCode(QStringLiteral(" a@b.test ")));
    run(api->forgetPassword(QStringLiteral("a@b.test"), std::nullopt, QString()));
    run(api->forgetPassword(QStringLiteral("a@b.test"), QStringLiteral("123456"), QStringLiteral("newpass")));
    run(api->confirmDesktop(QStringLiteral(" sid-1 "), QStringLiteral("AIRPORT_3B71E9D04A62")));
    ASSERT_EQ(queries.size(), 4);
    EXPECT_EQ(queries[0].first, QStringLiteral("auth.send_verify"));
    EXPECT_EQ(compactJsonText(queries[0].second), QStringLiteral(R"({"e":"a@b.test"})"));
    EXPECT_EQ(compactJsonText(queries[1].second), QStringLiteral(R"({"e":"a@b.test"})"));
    EXPECT_EQ(compactJsonText(queries[2].second), QStringLiteral(R"({"e":"a@b.test","ec":"123456","k":"newpass"})"));
    EXPECT_EQ(queries[3].first, QStringLiteral("auth.confirm_desktop"));
    EXPECT_EQ(compactJsonText(queries[3].second), QStringLiteral(R"({"sid":"sid-1"})"));
    EXPECT_THROW(run(api->confirmDesktop(QStringLiteral(" "), QStringLiteral("AIRPORT_3B71E9D04A62"))), ArgumentError);
    EXPECT_EQ(queries.size(), 4);
}

TEST_F(AuthApiTest, ALinkOfAnotherAirportIsRefusedAsAMismatchTheGateWords)
{
    // Both operations refuse it before anything is sent, as a state error of the link's airport.
    const std::exception_ptr failures[] = {
        failureOf(api->tokenLogin(QStringLiteral("tok"), QStringLiteral("AIRPORT_OTHER"))),
        failureOf(api->confirmDesktop(QStringLiteral("sid-1"), QStringLiteral("AIRPORT_OTHER"))),
    };
    for (const std::exception_ptr& e : failures) {
        ASSERT_NE(e, nullptr);
        try {
            std::rethrow_exception(e);
        } catch (const QrLoginError& error) {
            EXPECT_EQ(error.reason(), QrLoginReason::airportMismatch);
            EXPECT_EQ(error.code(), QStringLiteral("api_state"));
        } catch (...) {
            ADD_FAILURE() << "not a login link error";
        }
    }
    EXPECT_TRUE(rig.sent.isEmpty());
    EXPECT_TRUE(queries.isEmpty());
}

TEST_F(AuthApiTest, APasswordChangeForgetsTheRememberedPasswordOnlyForTheSessionThatAsked)
{
    QList<bool> seen;
    const auto invalidate = [&seen, this](std::function<bool()> stillCurrent) {
        seen << stillCurrent();
        rig.sessions.invalidate();
        seen << stillCurrent();
        return doneTask();
    };
    run(api->changePassword(QStringLiteral("old pass"), QStringLiteral("new pass"), invalidate));
    ASSERT_EQ(queries.size(), 1);
    EXPECT_EQ(queries[0].first, QStringLiteral("user.change_pwd"));
    EXPECT_EQ(compactJsonText(queries[0].second), QStringLiteral(R"({"old_password":"old pass","new_password":"new pass"})"));
    EXPECT_EQ(seen, (QList<bool> { true, false }));
}

TEST_F(AuthApiTest, UserInformationIsReadAsNumbersAndServiceErrorsBecomeApiExceptions)
{
    userInfoReply = Future<Json>::ready(Json {
        { "email", "a@b.test" }, { "transfer_enable", 1.5e10 }, { "expired_at", 1700000000 }, { "balance", 12.9 }, { "uuid", "u-1" } });
    const UserInfo info = run(api->userInfo());
    EXPECT_EQ(info.total, 15000000000);
    EXPECT_EQ(info.expires, 1700000000);
    EXPECT_EQ(info.balance, 12);
    EXPECT_EQ(info.planId, 0);
    EXPECT_EQ(info.email, QStringLiteral("a@b.test"));
    EXPECT_EQ(info.uuid, QStringLiteral("u-1"));

    userInfoReply = Future<Json>::ready(Json { { "total", "lots" } });
    EXPECT_THROW(run(api->userInfo()), ApiFormatError);
    userInfoReply = Future<Json>::ready(Json { { "total", 1e300 } });
    EXPECT_THROW(run(api->userInfo()), ApiFormatError);

    EncryptedHttpFlags flags;
    flags.serverVerified = true;
    EncryptedHttpException refused(QStringLiteral("会话已过期"), 2002, flags);
    refused.setTraceId(QStringLiteral("trace-9"));
    userInfoReply = Future<Json>::failed(std::make_exception_ptr(refused));
    try {
        run(api->userInfo());
        ADD_FAILURE() << "no failure";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.serviceCode(), 2002);
        EXPECT_TRUE(e.serverVerified());
        EXPECT_EQ(e.traceId(), QStringLiteral("trace-9"));
    }
}

} // namespace
