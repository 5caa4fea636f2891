#include "app/auth/qr/desktop_qr_login_errors.h"
#include "app/auth/qr/desktop_qr_login_service.h"

#include "tests/auth/qr/qr_test_rig.h"
#include "tests/support/drive.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

class QrLoginServiceTest : public VirtualTimeTest {
protected:
    QrLoginServiceTest()
        : service(rig.deps())
    {
        clock().setWallTime(QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
    }

    QrLoginSession start()
    {
        rig.queue("qr.init", QrRig::initReply());
        return drive(clock(), service.startSession(QStringLiteral(" AIRPORT_T ")));
    }
    template <typename E> QString failureOf(QCoro::Task<QrLoginStatus> task)
    {
        Future<QrLoginStatus> f = toFuture(std::move(task));
        EXPECT_TRUE(driveUntilReady(clock(), f));
        try {
            f.result();
        } catch (const E& e) {
            return e.message();
        } catch (const std::exception& e) {
            return QStringLiteral("other: ") + QString::fromUtf8(e.what());
        }
        return QStringLiteral("no failure");
    }

    QrRig rig;
    DesktopQrLoginService service;
};

TEST(QrStatusSignature, IsTheHmacOfSidColonTsUnderTheChannelSecret)
{
    EXPECT_EQ(DesktopQrLoginService::statusSignature(QrRig::secret, QrRig::sid, 1700000000),
        QStringLiteral("2f906e10ec849da2b3f86ae5e7f5cbf1085534c318a2b9b58790346e0b9a201a"));
}

TEST(QrContentBinding, AcceptsOnlyALinkBoundToTheSession)
{
    const QString sid = QrRig::sid;
    const QString secret = QrRig::secret;
    struct Case {
        QString content;
        bool bound;
    };
    const QList<Case> cases {
        { QStringLiteral("brammoric://confirm-desktop?sid=%1&airport=AIRPORT_T").arg(sid), true },
        { QStringLiteral("brammoric://confirm-desktop?sid=%1&airport=AIRPORT_T&name=Desk&platform=linux").arg(sid), true },
        { QStringLiteral("brammoric://confirm-desktop?sid=%1&sid=%1&airport=AIRPORT_T").arg(sid), false },
        { QStringLiteral("brammoric://confirm-desktop/x?sid=%1&airport=AIRPORT_T").arg(sid), false },
        { QStringLiteral("brammoric://confirm-desktop:8080?sid=%1&airport=AIRPORT_T").arg(sid), false },
        { QStringLiteral("brammoric://confirm-desktop?sid=%1&airport=AIRPORT_T#frag").arg(sid), false },
        { QStringLiteral("brammoric://confirm-desktop?sid=%1&airport=AIRPORT_T&Channel_Secret=x").arg(sid), false },
        { QStringLiteral("brammoric://confirm-desktop?sid=%1&airport=AIRPORT_T&name=%2").arg(sid, secret), false },
        { QStringLiteral("https://confirm-desktop?sid=%1&airport=AIRPORT_T").arg(sid), false },
        { QStringLiteral("brammoric://confirm-desktop?sid=%1&airport=OTHER").arg(sid), false },
        { QStringLiteral("brammoric://login?sid=%1&airport=AIRPORT_T").arg(sid), false },
        { QStringLiteral("brammoric://user@confirm-desktop?sid=%1&airport=AIRPORT_T").arg(sid), false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(DesktopQrLoginService::contentBoundToSession(c.content, sid, QStringLiteral("AIRPORT_T"), secret), c.bound)
            << qPrintable(c.content);
}

TEST(QrJournal, RefusesEntriesThatBreakTheRules)
{
    const QString key = DesktopQrLoginService::journalKey(QStringLiteral("A"), QStringLiteral("D"));
    EXPECT_EQ(key, QStringLiteral("[\"A\",\"D\"]"));
    const auto journalWith = [&key](Json entry) {
        Json j = Json::object();
        j[key.toStdString()] = std::move(entry);
        return j;
    };
    const Json good = Json { { "airport_id", "A" }, { "device_id", "D" }, { "init_id", "i" }, { "init_created_at", 1 } };
    EXPECT_TRUE(DesktopQrLoginService::parseJournalEntry(journalWith(good), QStringLiteral("A"), QStringLiteral("D")));
    EXPECT_FALSE(DesktopQrLoginService::parseJournalEntry(Json::object(), QStringLiteral("A"), QStringLiteral("D")));
    QList<Json> bad;
    Json withSidOnly = good;
    withSidOnly["sid"] = "s";
    bad << withSidOnly;
    Json statusWithoutSid = good;
    statusWithoutSid["status_id"] = "x";
    statusWithoutSid["status_created_at"] = 2;
    bad << statusWithoutSid;
    Json otherDevice = good;
    otherDevice["device_id"] = "E";
    bad << otherDevice;
    Json unknownKey = good;
    unknownKey["extra"] = 1;
    bad << unknownKey;
    Json emptyText = good;
    emptyText["init_id"] = "";
    bad << emptyText;
    bad << Json("not an object");
    for (const Json& entry : bad) {
        try {
            DesktopQrLoginService::parseJournalEntry(journalWith(entry), QStringLiteral("A"), QStringLiteral("D"));
            ADD_FAILURE() << entry.dump();
        } catch (const DesktopQrLoginException& e) {
            EXPECT_EQ(e.message(), QStringLiteral("desktop QR operation journal malformed"));
        }
    }
}

TEST_F(QrLoginServiceTest, StartingSendsTheInitWithItsIdempotencyHeadersAndJournalsTheSession)
{
    const QrLoginSession session = start();
    EXPECT_EQ(session.sid, QrRig::sid);
    EXPECT_EQ(session.airportId, QStringLiteral("AIRPORT_T"));
    EXPECT_EQ(session.expiresInSeconds, 180);
    ASSERT_EQ(rig.sent.size(), 1);
    const Json& body = rig.sent[0].body;
    EXPECT_EQ(body["a"], "qr.init");
    EXPECT_EQ(body["p"], (Json { { "dn", "Desk" }, { "pf", "linux" } }));
    EXPECT_TRUE(body["s"].is_null());
    EXPECT_EQ(body["t"], 1700000000);
    EXPECT_EQ(body["o"]["id"], "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(QrRig::header(rig.sent[0].options, "idempotency-key"), QStringLiteral("00000000-0000-4000-8000-000000000001"));
    EXPECT_EQ(QrRig::header(rig.sent[0].options, "x-client-operation-created-at"), QStringLiteral("1700000000"));
    EXPECT_FALSE(rig.sent[0].options.allowKeyRefreshRetry);
    EXPECT_EQ(rig.sent[0].options.expectedDeviceId, QStringLiteral("dev-1"));
    const std::optional<Json> journal = rig.journal();
    ASSERT_TRUE(journal);
    const Json entry = (*journal)["[\"AIRPORT_T\",\"dev-1\"]"];
    EXPECT_EQ(entry["sid"], QrRig::sid.toStdString());
    EXPECT_EQ(entry["channel_secret"], QrRig::secret.toStdString());
    EXPECT_EQ(entry["middleware_url"], "https://mw.velmora.test");
    EXPECT_EQ(entry["expires_at"], "2023-11-14T22:16:20Z");
}

TEST_F(QrLoginServiceTest, InvalidInitRepliesAreRefused)
{
    struct Case {
        Json reply;
        QString expected;
    };
    Json shortSid = QrRig::initReply();
    shortSid["d"]["sid"] = std::string(31, 'a');
    Json plusSecret = QrRig::initReply();
    plusSecret["d"]["channel_secret"] = "abc+defghijklmnopqrstuvwxyz0123456789";
    const QList<Case> cases {
        { shortSid, QStringLiteral("desktop QR init reply invalid") },
        { plusSecret, QStringLiteral("desktop QR init reply invalid") },
        { QrRig::initReply(QStringLiteral("https://confirm-desktop?sid=%1&airport=AIRPORT_T").arg(QrRig::sid)),
            QStringLiteral("desktop QR session binding invalid") },
    };
    for (const Case& c : cases) {
        QrRig local;
        DesktopQrLoginService subject(local.deps());
        local.queue("qr.init", c.reply);
        Future<QrLoginSession> f = toFuture(subject.startSession(QStringLiteral("AIRPORT_T")));
        ASSERT_TRUE(driveUntilReady(clock(), f));
        try {
            f.result();
            ADD_FAILURE() << "accepted";
        } catch (const DesktopQrLoginException& e) {
            EXPECT_EQ(e.message(), c.expected);
        }
    }
}

TEST_F(QrLoginServiceTest, FractionalExpiresInIsTruncatedAndAResumedSessionHas180Seconds)
{
    rig.queue("qr.init", QrRig::initReply({}, Json { { "expires_in_seconds", 45.9 } }));
    const QrLoginSession session = drive(clock(), service.startSession(QStringLiteral("AIRPORT_T")));
    EXPECT_EQ(session.expiresInSeconds, 45);
    rig.queue("qr.status", QrRig::statusReply(Json { { "status", "pending" } }));
    drive(clock(), service.queryStatus(session));
    // A new panel after a restart resumes the journalled session without a request.
    DesktopQrLoginService again(rig.deps());
    const QrLoginSession resumed = drive(clock(), again.startSession(QStringLiteral("AIRPORT_T")));
    EXPECT_EQ(resumed.sid, session.sid);
    EXPECT_EQ(resumed.expiresInSeconds, 180);
    EXPECT_EQ(rig.sent.size(), 2);
}

TEST_F(QrLoginServiceTest, PollsAreSignedAndShareOneOperationId)
{
    const QrLoginSession session = start();
    rig.queue("qr.status", QrRig::statusReply(Json { { "status", "pending" } }));
    rig.queue("qr.status", QrRig::statusReply(Json { { "status", "pending" } }));
    EXPECT_EQ(drive(clock(), service.queryStatus(session)).kind, DesktopQrLoginStatusKind::pending);
    advance(Duration(2000));
    EXPECT_EQ(drive(clock(), service.queryStatus(session)).kind, DesktopQrLoginStatusKind::pending);
    ASSERT_EQ(rig.sent.size(), 3);
    const Json first = rig.sent[1].body;
    const Json second = rig.sent[2].body;
    EXPECT_EQ(first["p"]["sid"], QrRig::sid.toStdString());
    EXPECT_EQ(first["p"]["ts"], std::to_string(first["t"].get<qint64>())); // text in "p", a number in "t"
    EXPECT_EQ(first["p"]["sig"], DesktopQrLoginService::statusSignature(QrRig::secret, QrRig::sid, first["t"].get<qint64>()).toStdString());
    EXPECT_NE(first["t"], second["t"]);
    EXPECT_EQ(first["o"], second["o"]);
    EXPECT_EQ(QrRig::header(rig.sent[1].options, "idempotency-key"), QrRig::header(rig.sent[2].options, "idempotency-key"));
    EXPECT_EQ(QrRig::header(rig.sent[1].options, "x-client-operation-created-at"),
        QrRig::header(rig.sent[2].options, "x-client-operation-created-at"));
}

TEST_F(QrLoginServiceTest, AConfirmedReplyMustCarryALowerCaseTokenForThisAirport)
{
    const QrLoginSession session = start();
    const std::string token(64, 'a');
    rig.queue("qr.status",
        QrRig::statusReply(Json { { "status", " Confirmed " }, { "session_token", token }, { "airport_id", "AIRPORT_T" },
            { "user_info", Json { { "id", 5 } } } }));
    const QrLoginStatus ok = drive(clock(), service.queryStatus(session));
    EXPECT_EQ(ok.kind, DesktopQrLoginStatusKind::confirmed);
    EXPECT_EQ(ok.sessionToken, QString::fromStdString(token));
    rig.queue("qr.status",
        QrRig::statusReply(Json { { "status", "confirmed" }, { "session_token", std::string(64, 'A') }, { "airport_id", "AIRPORT_T" } }));
    EXPECT_EQ(failureOf<DesktopQrLoginException>(service.queryStatus(session)),
        QStringLiteral("desktop login confirmation does not match the airport"));
    rig.queue("qr.status", QrRig::statusReply(Json { { "status", "confirmed" }, { "session_token", token }, { "airport_id", "OTHER" } }));
    EXPECT_EQ(failureOf<DesktopQrLoginException>(service.queryStatus(session)),
        QStringLiteral("desktop login confirmation does not match the airport"));
    rig.queue("qr.status", QrRig::statusReply(Json { { "status", "weird" } }));
    EXPECT_EQ(failureOf<DesktopQrLoginException>(service.queryStatus(session)), QStringLiteral("unknown desktop login state: weird"));
}

TEST_F(QrLoginServiceTest, AnEndedSessionLeavesTheJournalSoTheNextPollFindsNoSession)
{
    const QrLoginSession session = start();
    rig.queue("qr.status", QrRig::statusReply(Json { { "status", "expired" } }));
    EXPECT_EQ(drive(clock(), service.queryStatus(session)).kind, DesktopQrLoginStatusKind::expired);
    EXPECT_EQ(
        failureOf<DesktopQrLoginException>(service.queryStatus(session)), QStringLiteral("desktop QR operation journal session missing"));
}

TEST_F(QrLoginServiceTest, AnInvalidDeviceKeyIsRenewedAndReportedForARestart)
{
    const QrLoginSession session = start();
    rig.queueFailure("qr.status", 1001);
    Future<QrLoginStatus> f = toFuture(service.queryStatus(session));
    ASSERT_TRUE(driveUntilReady(clock(), f));
    try {
        f.result();
        FAIL() << "no failure";
    } catch (const DesktopQrKeyRecoveryException& e) {
        EXPECT_TRUE(e.reverified());
        EXPECT_EQ(e.problem(), DesktopQrProblem::keyReverified);
    }
    EXPECT_EQ(rig.keyRefreshes, 1);
    EXPECT_TRUE((*rig.journal())["[\"AIRPORT_T\",\"dev-1\"]"].contains("sid")); // the entry stays
}

TEST_F(QrLoginServiceTest, AChangedScopeStopsThePollBeforeAnythingIsSent)
{
    const QrLoginSession session = start();
    rig.airport = QStringLiteral("AIRPORT_OTHER");
    EXPECT_EQ(failureOf<DesktopQrBindingChangedException>(service.queryStatus(session)),
        QStringLiteral("device, airport or login generation changed"));
    rig.airport = QStringLiteral("AIRPORT_T");
    rig.sessionGeneration = 11;
    EXPECT_EQ(failureOf<DesktopQrBindingChangedException>(service.queryStatus(session)),
        QStringLiteral("device, airport or login generation changed"));
    EXPECT_EQ(rig.sent.size(), 1); // the init only
}

TEST_F(QrLoginServiceTest, ARefusedInitAfterAnAirportSwitchLeavesTheJournalAlone)
{
    rig.replies[QStringLiteral("qr.init")].push_back([this](const Json&) -> Json {
        rig.airport = QStringLiteral("AIRPORT_OTHER");
        EncryptedHttpException::Flags flags;
        flags.serverVerified = true;
        throw EncryptedHttpException(QStringLiteral("refused"), 4090, flags);
    });
    Future<QrLoginSession> f = toFuture(service.startSession(QStringLiteral("AIRPORT_T")));
    ASSERT_TRUE(driveUntilReady(clock(), f));
    EXPECT_THROW(f.result(), DesktopQrLoginException);
    EXPECT_TRUE(rig.journal()->contains("[\"AIRPORT_T\",\"dev-1\"]"));
}

TEST_F(QrLoginServiceTest, AnUnadvertisedOperationIsNotSent)
{
    rig.advertised = false;
    Future<QrLoginSession> f = toFuture(service.startSession(QStringLiteral("AIRPORT_T")));
    ASSERT_TRUE(driveUntilReady(clock(), f));
    try {
        f.result();
        FAIL();
    } catch (const DesktopQrLoginException& e) {
        EXPECT_EQ(e.problem(), DesktopQrProblem::actionNotAdvertised);
    }
    EXPECT_TRUE(rig.sent.isEmpty());
}

} // namespace
