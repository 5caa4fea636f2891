// The support chat's cache against a temporary support directory: file names from session
// uuids, the owner digest, the owner switch that wipes, clear() and the stale operations
// behind it, sealed files, the earlier layout's files, the size limit, and the chat's requests.

#include "app/platform/directory_sync.h"
#include "app/storage/session_cache_stale.h"
#include "app/support/cs_chat_errors.h"
#include "tests/chat/chat_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <mutex>

namespace {

QList<CsChatMessage> twoMessages()
{
    return { CsChatMessage::fromJson(serviceMessage(1, "user", QStringLiteral("hello there"))),
        CsChatMessage::fromJson(serviceMessage(2, "agent", QStringLiteral("how can we help"))) };
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class CsChatCacheTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ChatCacheRig rig { dir.path() };
};

} // namespace

TEST(CsChatCacheNames, SessionUuidsAreSanitisedForFileNames)
{
    struct Case {
        const char* uuid;
        const char* messages;
        const char* image;
    };
    const Case cases[] = {
        { "a/b:c", "msgs_a_b_c.json", "img_a_b_c_7" },
        { "Az09_-", "msgs_Az09_-.json", "img_Az09_-_7" },
        { "../x y", "msgs____x_y.json", "img____x_y_7" },
        { "\xc3\xa9", "msgs__.json", "img___7" },
    };
    for (const Case& c : cases) {
        const QString uuid = QString::fromUtf8(c.uuid);
        EXPECT_EQ(CsChatCache::messagesFileName(uuid), QLatin1String(c.messages)) << c.uuid;
        EXPECT_EQ(CsChatCache::imageFileName(uuid, 7), QLatin1String(c.image)) << c.uuid;
    }
}

TEST(CsChatCacheNames, OwnerDigestIsTheHashOfTheTenantAndAccountPair)
{
    // SHA-256 of the UTF-8 text ["AIRPORT_3B71E9D04A62","acct-1"].
    EXPECT_EQ(CsChatCache::ownerDigestOf(QStringLiteral("AIRPORT_3B71E9D04A62"), QStringLiteral("acct-1")),
        QStringLiteral("0529b6bbf0b96694265ec052bc224ef30719b04a297ee33fc05b19237bd09589"));
}

TEST_F(CsChatCacheTest, MessagesRoundTripSealedAndBoundToTheirName)
{
    auto cache = rig.make();
    awaitFuture(cache->saveMessages(QStringLiteral("s/1"), twoMessages()));
    const QString file = rig.ownerDir(QStringLiteral("acct-1")) + QStringLiteral("/msgs_s_1.json");
    ASSERT_TRUE(QFileInfo::exists(file));
    const QByteArray onDisk = readAll(file);
    EXPECT_FALSE(onDisk.contains("hello there")) << "the conversation lies on disk in the clear";
    EXPECT_TRUE(onDisk.startsWith("ENCv3:"));

    const QList<CsChatMessage> back = awaitFuture(cache->loadMessages(QStringLiteral("s/1")));
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[1].text, QStringLiteral("how can we help"));
    EXPECT_EQ(back[1].role, QStringLiteral("agent"));

    // Copied under another session's name it does not open.
    QFile::copy(file, rig.ownerDir(QStringLiteral("acct-1")) + QStringLiteral("/msgs_other.json"));
    EXPECT_TRUE(awaitFuture(cache->loadMessages(QStringLiteral("other"))).isEmpty());
}

// The save renames the new file into place; the owner's folder is synced once it is there.
TEST_F(CsChatCacheTest, ASavedFileIsSyncedIntoItsFolder)
{
    std::mutex mutex;
    QStringList syncs;
    const QString owner = rig.ownerDir(QStringLiteral("acct-1"));
    DirectorySync::setHookForTests([&](const QString& directory) {
        const std::lock_guard lock(mutex);
        syncs << QStringLiteral("%1 in place=%2")
                     .arg(QDir(directory) == QDir(owner) ? QStringLiteral("owner") : directory)
                     .arg(QFileInfo::exists(owner + QStringLiteral("/msgs_s_1.json")));
        return true;
    });
    struct Restore {
        ~Restore() { DirectorySync::setHookForTests({}); }
    } restore;
    auto cache = rig.make();
    awaitFuture(cache->saveMessages(QStringLiteral("s/1"), twoMessages()));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(syncs, QStringList { QStringLiteral("owner in place=1") });
}

TEST_F(CsChatCacheTest, WithoutAWriteKeyNothingIsWritten)
{
    rig.sealer.locked = true;
    auto cache = rig.make();
    awaitFuture(cache->saveMessages(QStringLiteral("s1"), twoMessages()));
    EXPECT_FALSE(QFileInfo::exists(rig.ownerDir(QStringLiteral("acct-1")) + QStringLiteral("/msgs_s1.json")));
}

TEST_F(CsChatCacheTest, AnotherAccountWipesTheWholeCacheBeforeAnythingIsRead)
{
    auto cache = rig.make();
    awaitFuture(cache->saveMessages(QStringLiteral("s1"), twoMessages()));
    awaitFuture(cache->rememberSession(QStringLiteral("s1")));
    const QString digestA = CsChatCache::ownerDigestOf(rig.airport, QStringLiteral("acct-1"));
    ASSERT_EQ(rig.prefs->getString(QStringLiteral("cs_last_session_uuid_") + digestA), QStringLiteral("s1"));
    rig.prefs->seed(QStringLiteral("cs_last_session_uuid"), PreferenceValue(QStringLiteral("legacy")));

    rig.account = QStringLiteral("acct-2");
    EXPECT_EQ(awaitFuture(cache->lastSessionUuid()), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(rig.ownerDir(QStringLiteral("acct-1"))));
    for (const QString& key : rig.prefs->keys())
        EXPECT_FALSE(key.startsWith(QLatin1String("cs_last_session_uuid"))) << key.toStdString();
    EXPECT_EQ(rig.prefs->getString(QStringLiteral("cs_cache_owner")), CsChatCache::ownerDigestOf(rig.airport, QStringLiteral("acct-2")));
}

TEST_F(CsChatCacheTest, WithoutAnAccountTheCacheIsSkippedButPicturesStillCome)
{
    rig.account.reset();
    auto cache = rig.make();
    EXPECT_EQ(awaitFuture(cache->lastSessionUuid()), std::nullopt);
    awaitFuture(cache->saveMessages(QStringLiteral("s1"), twoMessages()));
    EXPECT_TRUE(awaitFuture(cache->loadMessages(QStringLiteral("s1"))).isEmpty());
    rig.query.reply(QStringLiteral("cs.get_image"), Json { { "image_b64", QByteArray("pixels").toBase64().toStdString() } });
    EXPECT_EQ(awaitTaskReal(cache->fetchImage(QStringLiteral("s1"), 3)), QByteArray("pixels"));
    EXPECT_FALSE(QFileInfo::exists(rig.directory + QStringLiteral("/cs_cache")));
}

TEST_F(CsChatCacheTest, ASaveQueuedBeforeClearWritesNothing)
{
    auto cache = rig.make();
    // The first operation waits for the preferences store, so the save queues behind it.
    rig.prefsGate.emplace();
    const Future<std::optional<QString>> first = cache->lastSessionUuid();
    const Future<void> save = cache->saveMessages(QStringLiteral("s1"), twoMessages());
    const Future<void> cleared = cache->clear();
    rig.prefsGate->complete(std::shared_ptr<PreferencesStore>(rig.prefs));
    rig.prefsGate.reset();
    awaitFuture(first);
    awaitFuture(save);
    awaitFuture(cleared);
    EXPECT_FALSE(QFileInfo::exists(rig.directory + QStringLiteral("/cs_cache")));
    // The next operation starts from empty and works.
    awaitFuture(cache->saveMessages(QStringLiteral("s2"), twoMessages()));
    EXPECT_EQ(awaitFuture(cache->loadMessages(QStringLiteral("s2"))).size(), 2);
}

TEST_F(CsChatCacheTest, ClearRemovesTheRootAndEveryChatPreference)
{
    auto cache = rig.make();
    awaitFuture(cache->saveMessages(QStringLiteral("s1"), twoMessages()));
    awaitFuture(cache->rememberSession(QStringLiteral("s1")));
    rig.prefs->seed(QStringLiteral("unrelated"), PreferenceValue(QStringLiteral("kept")));
    awaitFuture(cache->clear());
    EXPECT_FALSE(QFileInfo::exists(rig.directory + QStringLiteral("/cs_cache")));
    EXPECT_EQ(rig.prefs->keys(), QStringList { QStringLiteral("unrelated") });
}

TEST_F(CsChatCacheTest, AnImageFetchedWhileTheSessionEndsIsNotKept)
{
    auto cache = rig.make();
    Completer<Json> reply;
    rig.query.on(QStringLiteral("cs.get_image"), [reply](const Json&) { return reply.future(); });
    const Future<std::optional<QByteArray>> fetched = toFuture(cache->fetchImage(QStringLiteral("s1"), 4));
    rig.generation += 1; // a logout
    reply.complete(Json { { "image_b64", QByteArray("pixels").toBase64().toStdString() } });
    EXPECT_EQ(awaitFuture(fetched), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(rig.ownerDir(QStringLiteral("acct-1")) + QStringLiteral("/img_s1_4")));
}

TEST_F(CsChatCacheTest, AnImageIsFetchedOnceThenReadFromDisk)
{
    auto cache = rig.make();
    rig.query.reply(QStringLiteral("cs.get_image"), Json { { "image_b64", QByteArray("pixels").toBase64().toStdString() } });
    EXPECT_EQ(awaitTaskReal(cache->fetchImage(QStringLiteral("s1"), 4)), QByteArray("pixels"));
    EXPECT_EQ(awaitTaskReal(cache->fetchImage(QStringLiteral("s1"), 4)), QByteArray("pixels"));
    EXPECT_EQ(rig.query.paramsOf(QStringLiteral("cs.get_image")).size(), 1);
    EXPECT_FALSE(readAll(rig.ownerDir(QStringLiteral("acct-1")) + QStringLiteral("/img_s1_4")).contains("pixels"));
}

TEST_F(CsChatCacheTest, ServiceImagesAreBoundedAndMalformedOnesAreAbsent)
{
    auto cache = rig.make();
    rig.query.reply(QStringLiteral("cs.get_image"), Json { { "image_b64", "not base64!" } });
    EXPECT_EQ(awaitTaskReal(cache->fetchImage(QStringLiteral("s1"), 1)), std::nullopt);
    ASSERT_FALSE(rig.console.isEmpty());
    EXPECT_TRUE(rig.console.last().startsWith(QLatin1String("[CsChat] image base64 decode failed (seq=1)")));
    ScriptedChatQuery& q = rig.query;
    q.reply(QStringLiteral("cs.get_image"), Json { { "image_b64", QByteArray(5242881, 'x').toBase64().toStdString() } });
    EXPECT_THROW(awaitTaskReal(cache->fetchImage(QStringLiteral("s1"), 2)), CsChatError);
}

TEST_F(CsChatCacheTest, FilesOfTheEarlierLayoutAreSealedIntoTheOwnerDirectory)
{
    QDir().mkpath(rig.directory + QStringLiteral("/cs_cache"));
    const QString root = rig.directory + QStringLiteral("/cs_cache/");
    Json legacy = Json::array({ serviceMessage(5, "agent", QStringLiteral("from before")) });
    writeFile(root + QStringLiteral("msgs_old_1.json"), compactJson(legacy));
    writeFile(root + QStringLiteral("img_old_1_5"), "legacy-pixels");
    writeFile(root + QStringLiteral("img_old_1_x"), "not an image file of the session");
    writeFile(root + QStringLiteral("msgs_other.json"), "[]");
    rig.prefs->seed(QStringLiteral("cs_last_session_uuid"), PreferenceValue(QStringLiteral("old:1")));
    // A file already in the owner directory is not overwritten.
    auto cache = rig.make();
    rig.query.reply(QStringLiteral("cs.get_image"), Json { { "image_b64", QByteArray("new-pixels").toBase64().toStdString() } });
    ASSERT_EQ(awaitTaskReal(cache->fetchImage(QStringLiteral("old:1"), 5)), QByteArray("new-pixels"));

    rig.query.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "old:1" } });
    EXPECT_EQ(awaitTaskReal(cache->openSession(std::nullopt, Json::object(), std::nullopt, std::nullopt, QStringLiteral("linux"))),
        QStringLiteral("old:1"));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("msgs_old_1.json")));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("img_old_1_5")));
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("img_old_1_x")));
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("msgs_other.json")));
    EXPECT_FALSE(rig.prefs->contains(QStringLiteral("cs_last_session_uuid")));
    const QList<CsChatMessage> adopted = awaitFuture(cache->loadMessages(QStringLiteral("old:1")));
    ASSERT_EQ(adopted.size(), 1);
    EXPECT_EQ(adopted[0].text, QStringLiteral("from before"));
    EXPECT_FALSE(readAll(rig.ownerDir(QStringLiteral("acct-1")) + QStringLiteral("/msgs_old_1.json")).contains("from before"));
    EXPECT_EQ(awaitTaskReal(cache->fetchImage(QStringLiteral("old:1"), 5)), QByteArray("new-pixels"));
}

TEST_F(CsChatCacheTest, TheOldestSessionsGoFirstWhenTheCacheOutgrowsItsLimit)
{
    auto cache = rig.make(6000);
    const QByteArray picture(1000, 'p');
    rig.query.reply(QStringLiteral("cs.get_image"), Json { { "image_b64", picture.toBase64().toStdString() } });
    const QString owner = rig.ownerDir(QStringLiteral("acct-1"));
    for (int seq = 1; seq <= 2; ++seq)
        awaitTaskReal(cache->fetchImage(QStringLiteral("old"), seq));
    QThread::msleep(20); // the files' times must differ
    for (int seq = 1; seq <= 2; ++seq)
        awaitTaskReal(cache->fetchImage(QStringLiteral("new"), seq));
    EXPECT_FALSE(QFileInfo::exists(owner + QStringLiteral("/img_old_1")));
    EXPECT_FALSE(QFileInfo::exists(owner + QStringLiteral("/img_old_2")));
    EXPECT_TRUE(QFileInfo::exists(owner + QStringLiteral("/img_new_1")));
    EXPECT_TRUE(QFileInfo::exists(owner + QStringLiteral("/img_new_2")));
    // Alone over the limit, the session keeps its newest picture and its conversation.
    for (int seq = 3; seq <= 5; ++seq) {
        QThread::msleep(20);
        awaitTaskReal(cache->fetchImage(QStringLiteral("new"), seq));
    }
    awaitFuture(cache->saveMessages(QStringLiteral("new"), twoMessages()));
    qint64 total = 0;
    for (const QFileInfo& f : QDir(owner).entryInfoList(QDir::Files))
        total += f.size();
    EXPECT_LE(total, 6000);
    EXPECT_TRUE(QFileInfo::exists(owner + QStringLiteral("/msgs_new.json")));
    EXPECT_FALSE(QFileInfo::exists(owner + QStringLiteral("/img_new_1")));
}

TEST_F(CsChatCacheTest, OpenSendsOnlyTheValuesPresent)
{
    auto cache = rig.make();
    rig.query.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "u1" } });
    awaitTaskReal(cache->openSession(std::nullopt, Json::object(), QString(), std::nullopt, QStringLiteral("linux")));
    awaitTaskReal(cache->openSession(QStringLiteral("Debian 12"), Json { { "node_name", "Tokyo" } }, QStringLiteral("timeout"),
        QStringLiteral("Tokyo"), QStringLiteral("linux")));
    const QList<Json> sent = rig.query.paramsOf(QStringLiteral("cs.open"));
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0], (Json { { "platform", "linux" }, { "app_version", "1.2.40" } }));
    EXPECT_EQ(sent[1]["device_os_version"], "Debian 12");
    EXPECT_EQ(sent[1]["diag_node_id"], "Tokyo");
    EXPECT_EQ(sent[1]["diag_last_error_class"], "timeout");
    EXPECT_EQ(sent[1]["diag_context"], (Json { { "node_name", "Tokyo" } }));
}

TEST_F(CsChatCacheTest, OpenWithoutASessionFailsAndAnAccountChangeIsStale)
{
    auto cache = rig.make();
    rig.query.reply(QStringLiteral("cs.open"), Json { { "session_uuid", "" } });
    try {
        awaitTaskReal(cache->openSession(std::nullopt, Json::object(), std::nullopt, std::nullopt, QStringLiteral("linux")));
        FAIL() << "an empty session opened";
    } catch (const CsChatError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("cs_open_failed"));
    }
    Completer<Json> reply;
    rig.query.on(QStringLiteral("cs.open"), [reply](const Json&) { return reply.future(); });
    const Future<QString> opening
        = toFuture(cache->openSession(std::nullopt, Json::object(), std::nullopt, std::nullopt, QStringLiteral("linux")));
    rig.account = QStringLiteral("acct-2");
    reply.complete(Json { { "session_uuid", "u1" } });
    EXPECT_THROW(awaitFuture(opening), SessionCacheStale);
}

TEST_F(CsChatCacheTest, HistoryRepliesAreReadStrictly)
{
    auto cache = rig.make();
    rig.query.reply(QStringLiteral("cs.history"), Json { { "messages", nullptr } });
    const CsChatHistory empty = awaitTaskReal(cache->fetchHistory(QStringLiteral("u1"), 3));
    EXPECT_EQ(empty.status, QStringLiteral("open"));
    EXPECT_TRUE(empty.messages.isEmpty());
    EXPECT_EQ(rig.query.paramsOf(QStringLiteral("cs.history")).last(), (Json { { "session_uuid", "u1" }, { "since", 3 } }));
    const Json malformed[] = {
        Json { { "messages", "x" } },
        Json { { "messages", Json::array({ 1 }) } },
        Json { { "status", 3 } },
        Json { { "messages", Json::array({ Json { { "seq", "1" } } }) } },
    };
    for (const Json& reply : malformed) {
        ScriptedChatQuery fresh;
        rig.query = fresh;
        rig.query.reply(QStringLiteral("cs.history"), reply);
        EXPECT_THROW(awaitTaskReal(cache->fetchHistory(QStringLiteral("u1"), 0)), CsChatError) << reply.dump();
    }
}

TEST_F(CsChatCacheTest, SendSeqIsCutToAnIntegerOrZero)
{
    auto cache = rig.make();
    EXPECT_EQ(cache->parseSendSeq(Json { { "seq", 12 } }), 12);
    EXPECT_EQ(cache->parseSendSeq(Json { { "seq", 12.9 } }), 12);
    EXPECT_EQ(cache->parseSendSeq(Json { { "seq", "12" } }), 0);
    ASSERT_FALSE(rig.console.isEmpty());
    EXPECT_EQ(rig.console.last(), QStringLiteral("[CsChat] cs.send* returned non-numeric seq: 12"));
}
