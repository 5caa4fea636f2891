#include "app/api/api_errors.h"
#include "app/auth/client_auth_lifecycle.h"
#include "app/platform/crypto.h"
#include "app/storage/session_cache_stale.h"
#include "tests/auth/auth_test_rig.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/await_task.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

class ClientAuthLifecycleTest : public VirtualTimeTest {
protected:
    Json perform(const char* action, Json params, std::optional<qint64> generation = std::nullopt)
    {
        return awaitVirtual(
            clock(), lifecycle.perform(QString::fromLatin1(action), std::move(params), generation.value_or(rig.sessions.generation())));
    }
    std::exception_ptr failureOf(const char* action, Json params)
    {
        try {
            perform(action, std::move(params));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    static Json credentials(const char* password = "secret1") { return Json { { "k", password }, { "e", "a@b.test" } }; }

    AuthTestRig rig;
    ClientAuthLifecycle lifecycle { rig.dependencies() };
};

TEST_F(ClientAuthLifecycleTest, ASignInIsJournalledSentWithItsIdempotencyHeadersCommittedAndSettled)
{
    rig.replies.push_back([this](const AuthTestRig::Sent&) {
        // Journalled before it left, under the key it was made with.
        const std::optional<Json> entry = rig.journalEntry();
        EXPECT_TRUE(entry.has_value());
        if (entry) {
            EXPECT_EQ(entry->at("action"), "auth.login");
            EXPECT_EQ(entry->at("key_id"), "key-1");
            EXPECT_EQ(entry->at("owner"), "");
            EXPECT_TRUE(entry->at("session").is_null());
        }
        return AuthTestRig::signInReply("st_one");
    });
    const Json d = perform("auth.login", credentials());
    EXPECT_EQ(d.at("s"), "st_one");

    ASSERT_EQ(rig.sent.size(), 1);
    const AuthTestRig::Sent& s = rig.sent[0];
    EXPECT_EQ(s.route, QStringLiteral("/api/v3/client/pre-auth/query"));
    // Keys of the body in order, the parameters sorted.
    EXPECT_EQ(compactJsonText(s.body.at("p")), QStringLiteral(R"({"e":"a@b.test","k":"secret1"})"));
    std::vector<std::string> keys;
    for (auto it = s.body.begin(); it != s.body.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "v", "a", "p", "s", "t", "o" }));
    EXPECT_EQ(s.body.at("v"), 2);
    const std::string id = s.body.at("o").at("id");
    EXPECT_EQ(s.header(QStringLiteral("idempotency-key")).toStdString(), id);
    EXPECT_EQ(s.header(QStringLiteral("x-client-operation-created-at")), QString::number(s.body.at("o").at("created_at").get<qint64>()));
    EXPECT_EQ(s.options.keyId, QStringLiteral("key-1"));
    EXPECT_EQ(s.options.expectedDeviceId, AuthTestRig::device);
    EXPECT_FALSE(s.options.allowKeyRefreshRetry);

    ASSERT_EQ(rig.commits.size(), 1);
    const KeyManager::SessionCommit& c = rig.commits[0];
    EXPECT_FALSE(c.clearRefreshCredential);
    EXPECT_EQ(c.sessionToken, QStringLiteral("st_one"));
    EXPECT_EQ(c.accountOwner, QStringLiteral("user-7"));
    EXPECT_EQ(c.refreshCredential, QStringLiteral("vrc_abc"));
    EXPECT_EQ(c.completedAuthOperation, toQString(id));
    EXPECT_EQ(c.expectedKeyId, QStringLiteral("key-1"));
    EXPECT_FALSE(rig.journalEntry().has_value());
}

TEST_F(ClientAuthLifecycleTest, ALostReplyIsResentUnderTheSameKeyAndOtherInputDropsTheOldEntry)
{
    AppLogCapture log;
    rig.replies.push_back(AuthTestRig::lostReply());
    EXPECT_NE(failureOf("auth.login", credentials()), nullptr);
    ASSERT_TRUE(rig.journalEntry().has_value());

    rig.replies.push_back(AuthTestRig::lostReply());
    EXPECT_NE(failureOf("auth.login", credentials()), nullptr);
    ASSERT_EQ(rig.sent.size(), 2);
    EXPECT_EQ(rig.sent[0].header(QStringLiteral("idempotency-key")), rig.sent[1].header(QStringLiteral("idempotency-key")));
    EXPECT_EQ(rig.sent[0].body.at("o"), rig.sent[1].body.at("o"));

    rig.replies.push_back(AuthTestRig::replyWith(AuthTestRig::signInReply("st_two")));
    perform("auth.login", credentials("another"));
    ASSERT_EQ(rig.sent.size(), 3);
    EXPECT_NE(rig.sent[2].header(QStringLiteral("idempotency-key")), rig.sent[0].header(QStringLiteral("idempotency-key")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ClientAuthLifecycle] dropping unresolved auth.login operation that no longer matches this "
                                            "request (owner=true action=true key=true)")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}

TEST_F(ClientAuthLifecycleTest, AnOperationTheBundleShowsCompletedIsAnsweredFromTheStoredResult)
{
    rig.replies.push_back(AuthTestRig::lostReply());
    EXPECT_NE(failureOf("auth.login", credentials()), nullptr);
    const Json entry = *rig.journalEntry();
    // The result was committed, but the journal entry outlived it (the process ended between).
    const Json stored = AuthTestRig::signInReply("st_done").at("d");
    rig.bundle["session_token"] = "st_done";
    rig.bundle["account_owner"] = "user-7";
    rig.bundle["completed_auth_operation"] = entry.at("id");
    rig.bundle["completed_auth_data"] = stored;
    rig.saveBundle();

    const Json d = perform("auth.login", credentials());
    EXPECT_EQ(d, stored);
    EXPECT_EQ(rig.sent.size(), 1);
    EXPECT_FALSE(rig.journalEntry().has_value());
}

TEST_F(ClientAuthLifecycleTest, ALogoutWithNothingToEndSendsNothing)
{
    EXPECT_EQ(perform("auth.logout", Json::object()), Json::object());
    EXPECT_TRUE(rig.sent.isEmpty());
}

TEST_F(ClientAuthLifecycleTest, AnOwedLogoutIsSentFirstByTheNextSignInAndARejectionLetsTheSignInGoOn)
{
    rig.bundle["session_token"] = "st_old";
    rig.bundle["account_owner"] = "user-7";
    rig.saveBundle();
    rig.replies.push_back(AuthTestRig::lostReply());
    EXPECT_NE(failureOf("auth.logout", Json::object()), nullptr);
    ASSERT_EQ(rig.sent.size(), 1);
    EXPECT_EQ(rig.sent[0].route, QStringLiteral("/api/v3/client/query"));
    EXPECT_EQ(rig.sent[0].body.at("s"), "st_old");
    // The local sign-out happened anyway: the bundle keeps its owner without a token.
    rig.bundle["session_token"] = nullptr;
    rig.saveBundle();

    rig.replies.push_back(AuthTestRig::rejectWith(2002));
    rig.replies.push_back(AuthTestRig::replyWith(AuthTestRig::signInReply("st_new")));
    perform("auth.login", credentials());
    ASSERT_EQ(rig.sent.size(), 3);
    EXPECT_EQ(rig.sent[1].body.at("a"), "auth.logout");
    EXPECT_EQ(rig.sent[1].body.at("s"), "st_old");
    EXPECT_EQ(rig.sent[1].header(QStringLiteral("idempotency-key")), rig.sent[0].header(QStringLiteral("idempotency-key")));
    EXPECT_EQ(rig.sent[2].body.at("a"), "auth.login");
}

TEST_F(ClientAuthLifecycleTest, KeyRejectedOnceRefreshesTheKeyAndTriesOnceMoreUnderTheNewKey)
{
    rig.refreshGivesKeyId = QStringLiteral("key-2");
    rig.replies.push_back(AuthTestRig::rejectWith(1001));
    rig.replies.push_back(AuthTestRig::replyWith(AuthTestRig::signInReply("st_after")));
    perform("auth.login", credentials());
    ASSERT_EQ(rig.sent.size(), 2);
    EXPECT_EQ(rig.refreshes, 1);
    EXPECT_EQ(rig.sent[1].options.keyId, QStringLiteral("key-2"));
    EXPECT_NE(rig.sent[0].header(QStringLiteral("idempotency-key")), rig.sent[1].header(QStringLiteral("idempotency-key")));

    rig.refreshGivesKeyId = QStringLiteral("key-3");
    rig.replies.push_back(AuthTestRig::rejectWith(1001));
    rig.replies.push_back(AuthTestRig::rejectWith(1001));
    const std::exception_ptr e = failureOf("auth.login", credentials("x"));
    ASSERT_NE(e, nullptr);
    EXPECT_THROW(std::rethrow_exception(e), EncryptedHttpException);
    EXPECT_EQ(rig.sent.size(), 4);
}

TEST_F(ClientAuthLifecycleTest, ARejectionForGoodRemovesTheEntryAndOthersKeepIt)
{
    struct Row {
        qint64 code;
        bool removed;
    };
    for (const Row row : { Row { 4003, true }, Row { 2001, true }, Row { 4100, true }, Row { 5000, false }, Row { 3002, false } }) {
        rig.replies.push_back(AuthTestRig::rejectWith(row.code));
        EXPECT_NE(failureOf("auth.login", credentials()), nullptr);
        EXPECT_EQ(!rig.journalEntry().has_value(), row.removed) << row.code;
        awaitVirtual(clock(), rig.storage.remove(QStringLiteral("security_client_identity_auth_operations")));
    }
}

TEST_F(ClientAuthLifecycleTest, IncompleteCredentialsAreRefused)
{
    const std::string longToken(4097, 't');
    const std::string longCredential = "vrc_" + std::string(125, 'c');
    struct Row {
        std::string token;
        std::string credential;
    };
    for (const Row& row : { Row { longToken, "vrc_abc" }, Row { "st", "abc" }, Row { "st", longCredential }, Row { "", "vrc_abc" } }) {
        Json reply = AuthTestRig::signInReply(row.token);
        reply["d"]["refresh_credential"] = row.credential;
        rig.replies.push_back(AuthTestRig::replyWith(reply));
        const std::exception_ptr e = failureOf("auth.login", credentials());
        ASSERT_NE(e, nullptr);
        try {
            std::rethrow_exception(e);
        } catch (const ApiFormatError& f) {
            EXPECT_EQ(f.message(), QStringLiteral("incomplete V3 authentication credentials"));
        }
    }
    // 4,096 characters and a 128-character credential are still whole.
    Json edge = AuthTestRig::signInReply(std::string(4096, 't'));
    edge["d"]["refresh_credential"] = "vrc_" + std::string(124, 'c');
    rig.replies.push_back(AuthTestRig::replyWith(edge));
    EXPECT_NO_THROW(perform("auth.login", credentials()));
}

TEST_F(ClientAuthLifecycleTest, ARefusedActionAndAMissingScopeSendNothing)
{
    EXPECT_THROW(perform("auth.forget", Json::object()), ArgumentError);
    rig.origin.reset();
    EXPECT_THROW(perform("auth.login", credentials()), ApiStateError);
    rig.origin = QStringLiteral("https://api.test");
    awaitVirtual(clock(), rig.storage.remove(QStringLiteral("device_id")));
    EXPECT_THROW(perform("auth.login", credentials()), ApiStateError);
    EXPECT_TRUE(rig.sent.isEmpty());
}

TEST_F(ClientAuthLifecycleTest, TwoSignInsRunInTurnAndTheSupersededOneStops)
{
    Future<Json> second;
    const qint64 first = rig.sessions.invalidate();
    // A second sign-in starts while the first one's request is out; it waits its turn.
    rig.replies.push_back([this, &second](const AuthTestRig::Sent&) {
        const qint64 newer = rig.sessions.invalidate();
        second = toFuture(lifecycle.perform(QStringLiteral("auth.login"), credentials("other"), newer));
        EXPECT_FALSE(second.isReady());
        return AuthTestRig::signInReply("st_first");
    });
    rig.replies.push_back(AuthTestRig::replyWith(AuthTestRig::signInReply("st_second")));
    Future<Json> a = toFuture(lifecycle.perform(QStringLiteral("auth.login"), credentials(), first));
    ASSERT_TRUE(runUntilReady(clock(), second, std::chrono::minutes(1)));
    ASSERT_TRUE(a.isReady());
    EXPECT_THROW(a.result(), SessionCacheStale);
    EXPECT_EQ(second.result().at("s"), "st_second");
    EXPECT_EQ(rig.sent.size(), 2);
    // The superseded sign-in committed nothing.
    ASSERT_EQ(rig.commits.size(), 1);
    EXPECT_EQ(rig.commits[0].sessionToken, QStringLiteral("st_second"));
}

TEST(AuthRequestFingerprint, IsTheHmacOfTheSortedTriple)
{
    const QByteArray key(32, 'k');
    const Json params = Json { { "k", "p" }, { "e", "a" } };
    const QString expected = Crypto::hex(Crypto::hmacSha256(key, QByteArrayLiteral(R"(["auth.login",{"e":"a","k":"p"},null])")));
    EXPECT_EQ(ClientAuthLifecycle::authRequestFingerprint(key, QStringLiteral("auth.login"), params, Json()), expected);
    EXPECT_NE(ClientAuthLifecycle::authRequestFingerprint(QByteArray(32, 'j'), QStringLiteral("auth.login"), params, Json()), expected);
    EXPECT_EQ(ClientAuthLifecycle::authJournalKey(QStringLiteral("A"), QStringLiteral("d")),
        Crypto::hex(Crypto::sha256(QByteArrayLiteral(R"(["A","d"])"))));
}

} // namespace
