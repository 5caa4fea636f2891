#include "app/auth/session_refresher.h"

#include <QCryptographicHash>

#include "app/runtime/spawn.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fixtures.h"
#include "tests/support/ready_task.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const Json kSelection = Json { { "decision", "use_v3" },
    { "identity_mutations",
        Json::array({ { { "action", "session.refresh" }, { "path", "/api/v3/client/query" }, { "requires_session", true },
            { "durable", false }, { "max_response_bytes", 65536 } } }) } };

class SessionRefresherTest : public VirtualTimeTest {
protected:
    SessionRefresherTest()
    {
        SessionRefresher::Dependencies deps;
        deps.loadAttempt = [this] { return readyTask(attempt); };
        deps.loadSelection = [this](const SessionRefresher::Attempt&) { return selection; };
        deps.send = [this](SessionRefresher::Attempt) { return send(); };
        deps.preferences = [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(std::shared_ptr<PreferencesStore>(prefs)); };
        deps.clock = &clock();
        refresher = std::make_unique<SessionRefresher>(deps);
    }
    QCoro::Task<Json> send()
    {
        ++sends;
        if (hold)
            co_await held.future();
        if (failWith) {
            EncryptedHttpFlags flags;
            flags.serverVerified = true;
            throw EncryptedHttpException(QStringLiteral("refused"), *failWith, flags);
        }
        co_return Json { { "refreshed", true }, { "expires_in_s", 3600 } };
    }
    void refreshOnce()
    {
        Future<void> done = toFuture(refresher->refresh([this] { return current; },
            [this] {
                ++rejections;
                return doneTask();
            }));
        advance(0ms);
        EXPECT_TRUE(done.isReady());
    }
    QString key() const { return SessionRefresher::attemptKey(*attempt); }

    std::optional<SessionRefresher::Attempt> attempt
        = SessionRefresher::Attempt { QStringLiteral("AIRPORT_3B71E9D04A62"), QStringLiteral("dev-1"), QStringLiteral("st_1"), 1 };
    std::optional<Json> selection = kSelection;
    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
    std::unique_ptr<SessionRefresher> refresher;
    bool current = true;
    bool hold = false;
    Completer<void> held;
    std::optional<qint64> failWith;
    int sends = 0;
    int rejections = 0;
};

TEST_F(SessionRefresherTest, TheKeyIsTheHashOfTheSessionTriple)
{
    EXPECT_EQ(key(),
        QStringLiteral("session_refresh_attempt_v1_")
            + QString::fromLatin1(
                QCryptographicHash::hash(QByteArrayLiteral(R"(["AIRPORT_3B71E9D04A62","dev-1","st_1"])"), QCryptographicHash::Sha256)
                    .toHex()));
}

TEST_F(SessionRefresherTest, ASessionIsRefreshedAtMostOnceInTwelveHours)
{
    prefs->seed(key(), PreferenceValue(clock().wallNowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(12h - 1min).count()));
    refreshOnce();
    EXPECT_EQ(sends, 0);
    prefs->seed(key(), PreferenceValue(clock().wallNowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(12h).count()));
    refreshOnce();
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(prefs->getInt(key()), clock().wallNowMs());
    refreshOnce();
    EXPECT_EQ(sends, 1);
}

TEST_F(SessionRefresherTest, TwoStartsForOneSessionSendOneRefresh)
{
    hold = true;
    Future<void> a = toFuture(refresher->refresh([] { return true; }, {}));
    Future<void> b = toFuture(refresher->refresh([] { return true; }, {}));
    advance(0ms);
    EXPECT_TRUE(b.isReady());
    held.complete();
    advance(0ms);
    EXPECT_TRUE(a.isReady());
    EXPECT_EQ(sends, 1);
}

TEST_F(SessionRefresherTest, AnInvalidSessionAnswerHandsOverAndOthersEndQuietly)
{
    failWith = 3002;
    refreshOnce();
    EXPECT_EQ(rejections, 0);
    EXPECT_TRUE(prefs->getInt(key()).has_value()); // not retried for 12 h

    attempt->sessionToken = QStringLiteral("st_2");
    failWith = 2002;
    refreshOnce();
    EXPECT_EQ(rejections, 1);
}

TEST_F(SessionRefresherTest, NothingIsSentWithoutTheServiceOfferingItOrWithoutADevice)
{
    selection = Json { { "decision", "use_v3" }, { "identity_mutations", Json::array() } };
    refreshOnce();
    EXPECT_EQ(sends, 0);
    EXPECT_FALSE(prefs->getInt(key()).has_value());
    selection = kSelection;
    attempt->deviceId.clear();
    refreshOnce();
    EXPECT_EQ(sends, 0);
    attempt.reset();
    refreshOnce();
    EXPECT_EQ(sends, 0);
}

} // namespace
