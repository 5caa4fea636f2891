// The chat's requests and picture transfer against the service double over real TLS: a session
// opened with its diagnostics, a text and an agent's answer through the history, a picture
// uploaded under its proof and downloaded again, the 4091 answer that keeps the operation for a
// repeat with the same idempotency key, the ended session, and a backlog far over 64 KiB that
// reaches the page's conversation as its newest 200 messages.

#include "app/support/cs_chat_cache.h"
#include "app/support/cs_chat_session.h"
#include "app/support/cs_image_service.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/chat/chat_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_api_client.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

class CsChatDevserviceTest : public DevServiceSuite<::testing::Test, 58> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        service->control(QStringLiteral("DELETE"), QStringLiteral("/control/cs"));
        client = std::make_unique<DevServiceApiClient>(*service, QStringLiteral("dev-chat-") + QString::number(++devices));
        ASSERT_TRUE(client->signedIn() && client->bootstrap()) << "no session or no bootstrap";
        CsImageService::Dependencies imageDeps;
        imageDeps.transportMode = [] { return std::optional<QString>(QStringLiteral("v3-required")); };
        imageDeps.trustedOrigin = [this] { return client->airport().trustedOrigin(); };
        imageDeps.airportId = [] { return QStringLiteral("AIRPORT_3B71E9D04A62"); };
        imageDeps.storage = &client->storage;
        imageDeps.keys = &client->keys;
        imageDeps.sessionGeneration = [this] { return qint64(client->sessions.generation()); };
        imageDeps.newHttp = [] { return CsImageHttp::create(); };
        images = std::make_unique<CsImageService>(std::move(imageDeps));

        CsChatCache::Dependencies deps;
        deps.query = [this](QString op, Json params) { return client->query().query(std::move(op), std::move(params)); };
        deps.sessionGeneration = [this] { return qint64(client->sessions.generation()); };
        deps.accountId = [] { return std::optional<QString>(QStringLiteral("demo")); };
        deps.airportId = [] { return QStringLiteral("AIRPORT_3B71E9D04A62"); };
        deps.preferences = [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(prefs); };
        deps.supportDirectory = [this] { return dir.path(); };
        deps.sealer = &sealer;
        deps.images = images.get();
        deps.imageEndpointUsable = [this] { return client->airport().trustedOrigin().has_value(); };
        deps.console = [](const QString&) {};
        chat = std::make_unique<CsChatCache>(std::move(deps));
    }

    Json control(const QString& method, const QString& path, const Json& body = Json::object())
    {
        return service->control(method, path, body);
    }

    static inline int devices = 0;
    std::unique_ptr<DevServiceApiClient> client;
    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
    QTemporaryDir dir;
    KeySealer sealer;
    std::unique_ptr<CsImageService> images;
    std::unique_ptr<CsChatCache> chat;
};

} // namespace

TEST_F(CsChatDevserviceTest, AConversationWithTextAndAPicture)
{
    if (setUpStopped())
        return;
    const QString uuid = awaitTaskReal(chat->openSession(QStringLiteral("Debian 12"), Json { { "node_name", "Tokyo 01" } },
        QStringLiteral("timeout"), QStringLiteral("Tokyo 01"), QStringLiteral("linux")));
    ASSERT_FALSE(uuid.isEmpty());
    const Json state = control(QStringLiteral("GET"), QStringLiteral("/control/cs"));
    ASSERT_EQ(state["opens"].size(), 1u);
    EXPECT_EQ(state["opens"][0]["diag_context"]["node_name"], "Tokyo 01");
    EXPECT_EQ(state["opens"][0]["app_version"], "1.2.40");

    EXPECT_GT(awaitTaskReal(chat->sendText(uuid, QStringLiteral("my node fails"))), 0);
    control(QStringLiteral("POST"), QStringLiteral("/control/cs/reply"), Json { { "text", "Let me check." } });
    const CsChatHistory h = awaitTaskReal(chat->fetchHistory(uuid, 0));
    ASSERT_EQ(h.messages.size(), 2);
    EXPECT_EQ(h.messages[0].text, QStringLiteral("my node fails"));
    EXPECT_EQ(h.messages[1].role, QStringLiteral("agent"));
    EXPECT_EQ(h.status, QStringLiteral("agent"));

    QByteArray picture(5242880, 'p'); // the largest picture the endpoint takes
    for (int i = 0; i < picture.size(); i += 4096)
        picture[i] = char(i / 4096);
    const qint64 seq = awaitTaskReal(chat->sendImage(uuid, picture), 60000);
    ASSERT_GT(seq, 0);
    const Json uploads = control(QStringLiteral("GET"), QStringLiteral("/control/cs"))["uploads"];
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["code"], 0);
    EXPECT_EQ(uploads[0]["size"], 5242880);
    // From the service once, then from the disk.
    EXPECT_EQ(awaitTaskReal(chat->fetchImage(uuid, seq), 60000), picture);
    EXPECT_EQ(awaitTaskReal(chat->fetchImage(uuid, seq)), picture);
    try {
        awaitTaskReal(chat->fetchImage(uuid, 999));
        FAIL() << "an unknown picture came back";
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.serviceCode(), 404);
    }
}

TEST_F(CsChatDevserviceTest, A4091LeavesTheOperationForTheSameRepeat)
{
    if (setUpStopped())
        return;
    const QString uuid
        = awaitTaskReal(chat->openSession(std::nullopt, Json::object(), std::nullopt, std::nullopt, QStringLiteral("linux")));
    control(QStringLiteral("POST"), QStringLiteral("/control/cs"), Json { { "fail_uploads_4091", 1 } });
    const QByteArray picture("a small picture");
    try {
        awaitTaskReal(chat->sendImage(uuid, picture));
        FAIL() << "the held upload succeeded";
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.serviceCode(), 4091);
    }
    const qint64 seq = awaitTaskReal(chat->sendImage(uuid, picture));
    EXPECT_GT(seq, 0);
    const Json uploads = control(QStringLiteral("GET"), QStringLiteral("/control/cs"))["uploads"];
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["code"], 4091);
    EXPECT_EQ(uploads[1]["operation_id"], uploads[0]["operation_id"]);
    EXPECT_EQ(uploads[1]["created_at"], uploads[0]["created_at"]);
    // A third send of the same picture is a new operation: the second one completed.
    const qint64 again = awaitTaskReal(chat->sendImage(uuid, picture));
    EXPECT_NE(again, seq);
}

TEST_F(CsChatDevserviceTest, AnEndedSessionRefusesAndTheNextOpenIsANewOne)
{
    if (setUpStopped())
        return;
    const QString uuid
        = awaitTaskReal(chat->openSession(std::nullopt, Json::object(), std::nullopt, std::nullopt, QStringLiteral("linux")));
    control(QStringLiteral("POST"), QStringLiteral("/control/cs/end"));
    EXPECT_EQ(awaitTaskReal(chat->fetchHistory(uuid, 0)).status, QStringLiteral("resolved"));
    EXPECT_ANY_THROW(awaitTaskReal(chat->sendText(uuid, QStringLiteral("hello?"))));
    EXPECT_NE(awaitTaskReal(chat->openSession(std::nullopt, Json::object(), std::nullopt, std::nullopt, QStringLiteral("linux"))), uuid);
}

TEST_F(CsChatDevserviceTest, ABacklogOver64KiBReachesTheConversationAsItsNewest200)
{
    if (setUpStopped())
        return;
    const QString uuid
        = awaitTaskReal(chat->openSession(std::nullopt, Json::object(), std::nullopt, std::nullopt, QStringLiteral("linux")));
    // 600 answers of about 500 bytes each on the wire: even the newest 200 pass 64 KiB.
    const std::string answer = "Thank you for the details. The node you picked is being restarted right now, so its "
                               "connections fail for a few minutes. Please switch to another node of the same region, "
                               "for example the second one in the list, then reconnect once and tell us whether the page "
                               "loads. If it still does not, send us the time of the attempt and the name of the node, and "
                               "we will look at the logs of that entry and answer here as soon as we know more.";
    const Json posted = control(QStringLiteral("POST"), QStringLiteral("/control/cs/reply"), Json { { "text", answer }, { "count", 600 } });
    ASSERT_EQ(posted["seq"], 600);
    // The service answers the newest 200 of a longer backlog, and whatever is newer than since.
    const CsChatHistory backlog = awaitTaskReal(chat->fetchHistory(uuid, 0));
    ASSERT_EQ(backlog.messages.size(), 200);
    EXPECT_EQ(backlog.messages.first().seq, 401);
    EXPECT_EQ(backlog.messages.last().seq, 600);
    EXPECT_EQ(awaitTaskReal(chat->fetchHistory(uuid, 550)).messages.size(), 50);

    CsChatSession::Services services;
    services.chat = chat.get();
    services.sessionGeneration = [this] { return qint64(client->sessions.generation()); };
    services.openFacts = [](std::optional<QString>) -> QCoro::Task<CsChatOpenFacts> { co_return CsChatOpenFacts {}; };
    services.platform = QStringLiteral("linux");
    services.downscale = [](QByteArray b) { return Future<QByteArray>::ready(b); };
    services.stripMetadata = [](QByteArray b) { return Future<QByteArray>::ready(b); };
    services.console = [](const QString&) {};
    services.log = [](const QString&) {};
    CsChatSession page(std::nullopt, std::move(services));
    awaitTaskReal(page.boot());
    EXPECT_EQ(page.sessionUuid(), uuid);
    EXPECT_EQ(page.pollFailures(), 0);
    ASSERT_EQ(page.messages().rowCount(), 200);
    EXPECT_EQ(page.messages().at(0).seq, 401);
    EXPECT_EQ(page.messages().at(199).seq, 600);
    EXPECT_EQ(page.lastSeq(), 600);

    // The chat goes on from there.
    control(QStringLiteral("POST"), QStringLiteral("/control/cs/reply"), Json { { "text", "Did that help?" } });
    awaitTaskReal(page.poll());
    ASSERT_EQ(page.messages().rowCount(), 200);
    EXPECT_EQ(page.messages().at(199).text, QStringLiteral("Did that help?"));
    EXPECT_EQ(page.lastSeq(), 601);
    page.stopPolling();
}
