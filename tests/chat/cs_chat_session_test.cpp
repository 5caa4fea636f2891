// The chat page's flows in virtual time, over the real chat cache with a scripted service: the
// boot from the cache before the network, the switch to another session, the poll's merge and
// its unstable notice, sends of text and pictures with their size rules, the pasted picture
// that waits, the resend, the fetched pictures, the poll timer with the application's
// foreground, and results that arrive for a page or a session that is gone.

#include "app/support/cs_chat_errors.h"
#include "app/support/cs_chat_session.h"
#include "tests/chat/chat_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

Json history(const Json& messages, const char* status = nullptr)
{
    Json reply { { "messages", messages } };
    if (status)
        reply["status"] = status;
    return reply;
}

class CsChatSessionTest : public VirtualTimeTest {
protected:
    void SetUp() override
    {
        cache = rig.make();
        rig.query.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "sess-1" } });
        rig.query.reply(QStringLiteral("cs.history"), history(Json::array()));
    }

    std::unique_ptr<CsChatSession> makeSession(std::optional<QString> node = std::nullopt)
    {
        CsChatSession::Services s;
        s.chat = cache.get();
        s.sessionGeneration = [this] { return rig.generation; };
        s.openFacts = [this](std::optional<QString> n) -> QCoro::Task<CsChatOpenFacts> {
            openedFor = n;
            CsChatOpenFacts facts;
            facts.node = n;
            co_return facts;
        };
        s.platform = QStringLiteral("linux");
        s.downscale = [this](QByteArray b) {
            downscaled.append(b.size());
            return Future<QByteArray>::ready(downscaleResult ? *downscaleResult : b.left(10));
        };
        s.stripMetadata = [this](QByteArray b) {
            stripped.append(b.size());
            return Future<QByteArray>::ready(b);
        };
        s.console = [this](const QString& line) { console.append(line); };
        s.log = [this](const QString& line) { logs.append(line); };
        auto session = std::make_unique<CsChatSession>(std::move(node), std::move(s));
        CsChatSession::Presentation p;
        p.openErrorText = [](std::exception_ptr) { return QStringLiteral("unavailable\nTrace ID: t-1"); };
        p.showSendError = [this](std::exception_ptr e) { sendErrors.append(e); };
        p.showPictureTooLarge = [this] { ++tooLarge; };
        p.clearComposer = [this] { ++composerCleared; };
        session->setPresentation(std::move(p));
        return session;
    }

    void booted(CsChatSession& s)
    {
        const Future<void> f = toFuture(s.boot());
        ASSERT_TRUE(runUntilReady(clock(), f, 10s, 10ms));
        f.result();
    }
    template <typename T> void settle(QCoro::Task<T> task)
    {
        const Future<T> f = toFuture(std::move(task));
        ASSERT_TRUE(runUntilReady(clock(), f, 10s, 10ms));
    }
    QList<Json> sent(const char* op) const { return rig.query.paramsOf(QString::fromLatin1(op)); }

    QTemporaryDir dir;
    ChatCacheRig rig { dir.path() };
    std::unique_ptr<CsChatCache> cache;
    std::optional<QString> openedFor;
    QList<qsizetype> downscaled, stripped;
    std::optional<QByteArray> downscaleResult;
    QList<std::exception_ptr> sendErrors;
    int tooLarge = 0;
    int composerCleared = 0;
    QStringList console, logs;
};

} // namespace

TEST_F(CsChatSessionTest, BootShowsTheCachedConversationBeforeTheServiceAnswers)
{
    awaitFuture(cache->rememberSession(QStringLiteral("sess-1")));
    awaitFuture(cache->saveMessages(QStringLiteral("sess-1"),
        { CsChatMessage::fromJson(serviceMessage(3, "user", QStringLiteral("cached"))),
            CsChatMessage::fromJson(serviceMessage(9, "agent", QStringLiteral("reply"))) }));
    Completer<Json> open;
    ScriptedChatQuery fresh;
    rig.query = fresh;
    rig.query.on(QStringLiteral("cs.open"), [open](const Json&) { return open.future(); });
    rig.query.reply(QStringLiteral("cs.history"), history(Json::array(), "agent"));
    auto s = makeSession(QStringLiteral("Tokyo 01"));
    const Future<void> boot = toFuture(s->boot());
    advance(10ms);
    EXPECT_FALSE(boot.isReady());
    EXPECT_FALSE(s->booting());
    ASSERT_EQ(s->messages().rowCount(), 2);
    EXPECT_EQ(s->lastSeq(), 9);
    EXPECT_EQ(s->sessionUuid(), QStringLiteral("sess-1"));
    ASSERT_FALSE(console.isEmpty());
    EXPECT_TRUE(console.first().startsWith(QLatin1String("[CsChat] cache hit: 2 msgs, lastSeq=9 in ")));

    open.complete(Json { { "session_uuid", "sess-1" } });
    ASSERT_TRUE(runUntilReady(clock(), boot, 10s, 10ms));
    // The same session: the view stays and the poll asks after the cached seq.
    EXPECT_EQ(s->messages().rowCount(), 2);
    EXPECT_EQ(sent("cs.history").first()["since"], 9);
    EXPECT_EQ(s->status(), QStringLiteral("agent"));
    EXPECT_TRUE(s->pollTimerRunning());
    EXPECT_EQ(openedFor, QStringLiteral("Tokyo 01"));
}

TEST_F(CsChatSessionTest, AnotherSessionReplacesTheViewWithItsOwnCache)
{
    awaitFuture(cache->rememberSession(QStringLiteral("old")));
    awaitFuture(
        cache->saveMessages(QStringLiteral("old"), { CsChatMessage::fromJson(serviceMessage(40, "agent", QStringLiteral("old"))) }));
    ScriptedChatQuery fresh;
    rig.query = fresh;
    rig.query.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "new" } });
    rig.query.reply(QStringLiteral("cs.history"), history(Json::array()));
    auto s = makeSession();
    booted(*s);
    EXPECT_EQ(s->sessionUuid(), QStringLiteral("new"));
    EXPECT_TRUE(s->messages().isEmpty());
    EXPECT_EQ(s->lastSeq(), 0);
    EXPECT_EQ(sent("cs.history").first()["since"], 0);
    EXPECT_EQ(awaitFuture(cache->lastSessionUuid()), QStringLiteral("new"));
}

TEST_F(CsChatSessionTest, AFailedOpenShowsTheErrorOnlyWhenNothingIsInView)
{
    ScriptedChatQuery fresh;
    rig.query = fresh;
    rig.query.fail(QStringLiteral("cs.open"), CsChatError(QStringLiteral("x"), QStringLiteral("down")));
    auto s = makeSession();
    booted(*s);
    EXPECT_FALSE(s->booting());
    EXPECT_EQ(s->openError(), QStringLiteral("unavailable\nTrace ID: t-1"));
    EXPECT_FALSE(s->pollTimerRunning());
    ASSERT_FALSE(logs.isEmpty());
    EXPECT_TRUE(logs.last().startsWith(QLatin1String("[CsChat] session open/boot failed: ")));

    awaitFuture(cache->rememberSession(QStringLiteral("sess-1")));
    awaitFuture(
        cache->saveMessages(QStringLiteral("sess-1"), { CsChatMessage::fromJson(serviceMessage(1, "agent", QStringLiteral("hi"))) }));
    auto withCache = makeSession();
    booted(*withCache);
    EXPECT_EQ(withCache->openError(), std::nullopt);
    EXPECT_EQ(withCache->messages().rowCount(), 1);
}

TEST_F(CsChatSessionTest, ABootThatOutlivesItsAccountChangesNothing)
{
    Completer<Json> open;
    ScriptedChatQuery fresh;
    rig.query = fresh;
    rig.query.on(QStringLiteral("cs.open"), [open](const Json&) { return open.future(); });
    auto s = makeSession();
    const Future<void> boot = toFuture(s->boot());
    advance(10ms);
    rig.generation += 1;
    open.complete(Json { { "session_uuid", "sess-1" } });
    ASSERT_TRUE(runUntilReady(clock(), boot, 10s, 10ms));
    EXPECT_EQ(s->sessionUuid(), std::nullopt);
    EXPECT_TRUE(s->booting());
    EXPECT_TRUE(sent("cs.history").isEmpty());
}

TEST_F(CsChatSessionTest, APollOf250KeepsTheNewest200)
{
    Json many = Json::array();
    for (int seq = 1; seq <= 250; ++seq)
        many.push_back(serviceMessage(seq, seq % 2 ? "agent" : "user", QString::number(seq)));
    ScriptedChatQuery fresh;
    rig.query = fresh;
    rig.query.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "sess-1" } });
    rig.query.reply(QStringLiteral("cs.history"), history(many, "ai"));
    rig.query.reply(QStringLiteral("cs.history"), history(Json::array({ serviceMessage(250, "agent", QStringLiteral("250")) })));
    auto s = makeSession();
    booted(*s);
    ASSERT_EQ(s->messages().rowCount(), 200);
    EXPECT_EQ(s->messages().at(0).seq, 51);
    EXPECT_EQ(s->lastSeq(), 250);
    EXPECT_EQ(s->status(), QStringLiteral("ai"));
    // A repeat is shown twice; a reply without a status reads "open".
    settle(s->poll());
    EXPECT_EQ(s->messages().rowCount(), 200);
    EXPECT_EQ(s->messages().at(199).seq, 250);
    EXPECT_EQ(s->messages().at(198).seq, 250);
    EXPECT_EQ(s->status(), QStringLiteral("open"));
    EXPECT_TRUE(console.contains(QStringLiteral("[CsChat] poll since=250 \u2192 1 new msg(s), status=open roles=[agent]")));
    EXPECT_EQ(awaitFuture(cache->loadMessages(QStringLiteral("sess-1"))).size(), 200);
}

TEST_F(CsChatSessionTest, ThreeFailedPollsShowTheNoticeAndASuccessLiftsIt)
{
    auto s = makeSession();
    booted(*s);
    ScriptedChatQuery failing;
    rig.query = failing;
    rig.query.fail(QStringLiteral("cs.history"), CsChatError(QStringLiteral("x"), QStringLiteral("down")));
    int changes = 0;
    QObject::connect(s.get(), &CsChatSession::changed, [&changes] { ++changes; });
    settle(s->poll());
    settle(s->poll());
    EXPECT_FALSE(s->unstable());
    EXPECT_EQ(changes, 0);
    settle(s->poll());
    EXPECT_TRUE(s->unstable());
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(console.last().startsWith(QLatin1String("[CsChat] poll FAILED since=0: ")));
    ScriptedChatQuery ok;
    rig.query = ok;
    rig.query.reply(QStringLiteral("cs.history"), history(Json::array()));
    settle(s->poll());
    EXPECT_FALSE(s->unstable());
    EXPECT_EQ(changes, 2) << "the same status without messages still lifts the notice";
}

TEST_F(CsChatSessionTest, TheTimerPollsEveryThreeSecondsWhileShownAndOpen)
{
    auto s = makeSession();
    booted(*s);
    const qsizetype afterBoot = sent("cs.history").size();
    advance(3s);
    EXPECT_EQ(sent("cs.history").size(), afterBoot + 1);
    s->onAppLifecycle(CsChatSession::AppLifecycle::hidden);
    EXPECT_FALSE(s->pollTimerRunning());
    advance(9s);
    EXPECT_EQ(sent("cs.history").size(), afterBoot + 1);
    s->onAppLifecycle(CsChatSession::AppLifecycle::resumed);
    advance(10ms);
    EXPECT_EQ(sent("cs.history").size(), afterBoot + 2) << "the return polls at once";
    EXPECT_TRUE(s->pollTimerRunning());

    ScriptedChatQuery ending;
    rig.query = ending;
    rig.query.reply(QStringLiteral("cs.history"), history(Json::array(), "resolved"));
    advance(3s);
    EXPECT_TRUE(s->isEnded());
    EXPECT_FALSE(s->pollTimerRunning());
    s->onAppLifecycle(CsChatSession::AppLifecycle::resumed);
    EXPECT_FALSE(s->pollTimerRunning()) << "an ended conversation does not poll again";
    EXPECT_FALSE(s->canSend(QStringLiteral("hello")));
    EXPECT_FALSE(s->attachPicture("png"));
}

TEST_F(CsChatSessionTest, AFailedTextStaysAsAFailedBubbleNeverCached)
{
    auto s = makeSession();
    booted(*s);
    rig.query.fail(QStringLiteral("cs.send"), CsChatError(QStringLiteral("x"), QStringLiteral("down")));
    EXPECT_FALSE(s->canSend(QStringLiteral("   ")));
    settle(s->sendText(QStringLiteral("  help me  ")));
    ASSERT_EQ(s->messages().rowCount(), 1);
    const CsChatMessage& m = s->messages().at(0);
    EXPECT_TRUE(m.failed);
    EXPECT_EQ(m.text, QStringLiteral("help me"));
    EXPECT_EQ(m.seq, 0);
    EXPECT_EQ(m.role, QStringLiteral("user"));
    EXPECT_EQ(sendErrors.size(), 1);
    EXPECT_EQ(composerCleared, 1);
    EXPECT_FALSE(s->sending());
    EXPECT_EQ(sent("cs.send").last()["text"], "help me");

    ScriptedChatQuery later;
    rig.query = later;
    rig.query.reply(QStringLiteral("cs.history"), history(Json::array({ serviceMessage(4, "agent", QStringLiteral("ok")) })));
    settle(s->poll());
    const QList<CsChatMessage> cached = awaitFuture(cache->loadMessages(QStringLiteral("sess-1")));
    ASSERT_EQ(cached.size(), 1);
    EXPECT_EQ(cached[0].seq, 4);
}

TEST_F(CsChatSessionTest, PicturesAreShrunkOver1MiBAndSentUpTo4MiB)
{
    auto s = makeSession();
    booted(*s);
    rig.query.reply(QStringLiteral("cs.send_image"), Json { { "seq", 5 } });
    struct Case {
        qsizetype given;
        qsizetype afterDownscale; // 0: not downscaled
        bool sent;
    };
    const Case cases[] = {
        { 1048576, 0, true },
        { 1048577, 4194304, true },
        { 2000000, 4194305, false },
    };
    for (const Case& c : cases) {
        downscaled.clear();
        stripped.clear();
        const qsizetype before = sent("cs.send_image").size();
        const int tooLargeBefore = tooLarge;
        downscaleResult = QByteArray(c.afterDownscale, 'd');
        settle(s->sendImageBytes(QByteArray(c.given, 'p')));
        EXPECT_EQ(downscaled, c.afterDownscale ? QList<qsizetype> { c.given } : QList<qsizetype> {}) << c.given;
        // Every picture loses its metadata before it leaves.
        EXPECT_EQ(stripped, QList<qsizetype> { c.afterDownscale ? c.afterDownscale : c.given }) << c.given;
        EXPECT_EQ(sent("cs.send_image").size(), before + (c.sent ? 1 : 0)) << c.given;
        EXPECT_EQ(tooLarge, tooLargeBefore + (c.sent ? 0 : 1)) << c.given;
        EXPECT_FALSE(s->sending());
    }
    ASSERT_FALSE(sent("cs.send_image").isEmpty());
    EXPECT_EQ(
        QByteArray::fromBase64(QByteArray::fromStdString(sent("cs.send_image").last()["image_b64"].get<std::string>())).size(), 4194304);
}

TEST_F(CsChatSessionTest, APastedPictureWaitsForTheSendAction)
{
    auto s = makeSession();
    booted(*s);
    rig.query.reply(QStringLiteral("cs.send_image"), Json { { "seq", 5 } });
    rig.query.reply(QStringLiteral("cs.send"), Json { { "seq", 6 } });
    ASSERT_TRUE(s->attachPicture("pasted-png"));
    advance(1s);
    EXPECT_TRUE(sent("cs.send_image").isEmpty()) << "a pasted picture left without the user's send";
    EXPECT_TRUE(s->canSend(QString()));
    settle(s->sendComposer(QStringLiteral("and a note")));
    ASSERT_EQ(sent("cs.send_image").size(), 1);
    EXPECT_EQ(sent("cs.send").last()["text"], "and a note");
    EXPECT_EQ(s->pendingPicture(), std::nullopt);
    ASSERT_TRUE(s->attachPicture("other"));
    s->dropPendingPicture();
    EXPECT_FALSE(s->canSend(QString()));
}

TEST_F(CsChatSessionTest, AResentPictureIsPreparedAgainAndMovesToTheEnd)
{
    auto s = makeSession();
    booted(*s);
    rig.query.fail(QStringLiteral("cs.send_image"), CsChatError(QStringLiteral("x"), QStringLiteral("down")));
    downscaleResult = QByteArray(3000, 'd');
    const QByteArray original(6 * 1024 * 1024, 'p'); // over 5 MiB: only a shrunk copy can go
    settle(s->sendImageBytes(original));
    ASSERT_EQ(s->messages().rowCount(), 1);
    EXPECT_EQ(s->messages().at(0).localImage, original) << "the failed bubble keeps the bytes as given";

    rig.query.reply(QStringLiteral("cs.history"), history(Json::array({ serviceMessage(7, "agent", QStringLiteral("later")) })));
    settle(s->poll());
    ASSERT_EQ(s->messages().rowCount(), 2);
    downscaled.clear();
    settle(s->retrySend(0));
    EXPECT_EQ(downscaled, QList<qsizetype> { original.size() }) << "the resend skipped the downscaling";
    ASSERT_EQ(s->messages().rowCount(), 2);
    EXPECT_EQ(s->messages().at(0).seq, 7);
    EXPECT_TRUE(s->messages().at(1).failed) << "the failed resend moves to the end";
    const QList<Json> attempts = sent("cs.send_image");
    ASSERT_EQ(attempts.size(), 2);
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(attempts.last()["image_b64"].get<std::string>())).size(), 3000);
}

TEST_F(CsChatSessionTest, AResendWithNothingToSendKeepsTheBubbleAndSaysSo)
{
    auto s = makeSession();
    booted(*s);
    rig.query.fail(QStringLiteral("cs.send_image"), CsChatError(QStringLiteral("x"), QStringLiteral("down")));
    settle(s->sendImageBytes("png"));
    ASSERT_EQ(s->messages().rowCount(), 1);
    // The same bubble as it would be after its bytes were dropped.
    CsChatMessage empty = s->messages().at(0);
    empty.localImage.reset();
    s->messages().removeAt(0);
    s->messages().append(empty);
    sendErrors.clear();
    settle(s->retrySend(0));
    EXPECT_EQ(s->messages().rowCount(), 1);
    EXPECT_TRUE(s->messages().at(0).failed);
    ASSERT_EQ(sendErrors.size(), 1);
    try {
        std::rethrow_exception(sendErrors[0]);
    } catch (const CsChatError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("cs_retry_empty"));
    }
    EXPECT_EQ(sent("cs.send_image").size(), 1);
}

TEST_F(CsChatSessionTest, ARetryWhileSendingDoesNothing)
{
    auto s = makeSession();
    booted(*s);
    rig.query.fail(QStringLiteral("cs.send"), CsChatError(QStringLiteral("x"), QStringLiteral("down")));
    settle(s->sendText(QStringLiteral("one")));
    Completer<Json> held;
    ScriptedChatQuery holding;
    rig.query = holding;
    rig.query.on(QStringLiteral("cs.send"), [held](const Json&) { return held.future(); });
    rig.query.reply(QStringLiteral("cs.history"), history(Json::array()));
    const Future<void> second = toFuture(s->sendText(QStringLiteral("two")));
    EXPECT_TRUE(s->sending());
    settle(s->retrySend(0));
    EXPECT_EQ(s->messages().rowCount(), 1);
    EXPECT_EQ(sent("cs.send").size(), 1);
    held.complete(Json { { "seq", 2 } });
    ASSERT_TRUE(runUntilReady(clock(), second, 10s, 10ms));
}

TEST_F(CsChatSessionTest, FetchedPicturesKeepTheNewest20AndFailuresAreNotRetried)
{
    auto s = makeSession();
    booted(*s);
    for (int seq = 1; seq <= 21; ++seq)
        rig.query.on(QStringLiteral("cs.get_image"), [seq](const Json&) {
            return Future<Json>::ready(Json { { "image_b64", QByteArray::number(seq).toBase64().toStdString() } });
        });
    for (int seq = 1; seq <= 21; ++seq) {
        s->loadThumbnail(seq);
        advance(10ms);
    }
    EXPECT_EQ(s->imageOrder().size(), 20);
    EXPECT_EQ(s->imageBytes(1), std::nullopt);
    EXPECT_EQ(s->imageBytes(21), QByteArray("21"));

    ScriptedChatQuery none;
    rig.query = none;
    rig.query.reply(QStringLiteral("cs.get_image"), Json::object());
    s->loadThumbnail(40);
    advance(10ms);
    EXPECT_TRUE(s->imageFailed(40));
    s->loadThumbnail(40);
    advance(10ms);
    EXPECT_EQ(sent("cs.get_image").size(), 1);
}

TEST_F(CsChatSessionTest, ResultsForAClosedPageChangeNothing)
{
    auto s = makeSession();
    booted(*s);
    Completer<Json> held;
    ScriptedChatQuery holding;
    rig.query = holding;
    rig.query.on(QStringLiteral("cs.send"), [held](const Json&) { return held.future(); });
    const Future<void> sending = toFuture(s->sendText(QStringLiteral("bye")));
    s.reset();
    held.failWith(CsChatError(QStringLiteral("x"), QStringLiteral("down")));
    ASSERT_TRUE(runUntilReady(clock(), sending, 10s, 10ms));
    EXPECT_NO_THROW(sending.result());
    EXPECT_TRUE(sendErrors.isEmpty());
}

TEST_F(CsChatSessionTest, ABootOrPollOutlivingItsPageEndsQuietly)
{
    Completer<Json> open;
    ScriptedChatQuery held;
    held.on(QStringLiteral("cs.open"), [open](const Json&) { return open.future(); });
    rig.query = held;
    auto booting = makeSession();
    const Future<void> boot = toFuture(booting->boot());
    advance(10ms);
    booting.reset();
    open.complete(Json { { "session_uuid", "sess-1" } });
    ASSERT_TRUE(runUntilReady(clock(), boot, 10s, 10ms));
    EXPECT_NO_THROW(boot.result());
    EXPECT_TRUE(sent("cs.history").isEmpty()) << "a gone page polled";

    ScriptedChatQuery ready;
    ready.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "sess-1" } });
    Completer<Json> history;
    ready.reply(QStringLiteral("cs.history"), Json { { "messages", Json::array() } });
    ready.on(QStringLiteral("cs.history"), [history](const Json&) { return history.future(); });
    rig.query = ready;
    auto polling = makeSession();
    booted(*polling);
    const Future<void> poll = toFuture(polling->poll());
    polling.reset();
    history.complete(Json { { "messages", Json::array({ serviceMessage(1, "agent", QStringLiteral("late")) }) } });
    ASSERT_TRUE(runUntilReady(clock(), poll, 10s, 10ms));
    EXPECT_NO_THROW(poll.result());
    EXPECT_TRUE(awaitFuture(cache->loadMessages(QStringLiteral("sess-1"))).isEmpty()) << "a gone page cached a late poll";
}
