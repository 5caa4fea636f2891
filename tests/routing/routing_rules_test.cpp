#include "app/platform/crypto.h"
#include "app/platform/directory_sync.h"
#include "app/routing/rules/geo_capability.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/rules/rule_blob_codec.h"
#include "app/routing/rules/rule_blob_fetcher.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/ended_process.h"
#include "tests/support/fake_geo_core_access.h"
#include "tests/support/fake_routing_rules_api.h"
#include "tests/support/fake_rule_account_context.h"
#include "tests/support/fake_rule_blob_access.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <mutex>

namespace {

using namespace std::chrono_literals;

const QString kAirport = QStringLiteral("AIRPORT_3B71E9D04A62");
const QDateTime kStart = QDateTime::fromString(QStringLiteral("2026-03-01T10:00:00Z"), Qt::ISODate);

AirportRuleSnapshot pack(const QString& version, const QString& airport = kAirport)
{
    AirportRuleSnapshot s;
    s.version = version;
    s.airportId = airport;
    s.fetchedAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC).toLocalTime();
    s.directDomains = { QStringLiteral("domain:cn.example") };
    s.proxyDomains = { QStringLiteral("geosite:video") };
    s.blockIps = { QStringLiteral("10.9.0.0/16") };
    return s;
}

QString sha(const QByteArray& bytes)
{
    return Crypto::hex(Crypto::sha256(bytes));
}

class RoutingRulesTest : public VirtualTimeTest {
protected:
    RoutingRulesTest()
    {
        clock().setWallTime(kStart);
        access.origin = server.origin();
        server.setHandler([this](QTcpSocket* socket, const ReceivedRequest& request) { serve(socket, request); });
    }

    void serve(QTcpSocket* socket, const ReceivedRequest& request)
    {
        if (holdBlob) {
            heldSocket = socket;
            return;
        }
        const QString path = QString::fromLatin1(request.target);
        if (!blobs.contains(path)) {
            socket->write(ScriptedHttpServer::reply(404, "nope"));
            return;
        }
        if (!request.header("if-none-match").isEmpty() && request.header("if-none-match") == etag) {
            socket->write(ScriptedHttpServer::reply(304, {}));
            return;
        }
        QList<QByteArray> headers { "ETag: " + etag };
        if (!digestHeader.isEmpty())
            headers.append("x-twrb-sha256: " + digestHeader);
        socket->write(ScriptedHttpServer::reply(200, blobs.value(path), headers));
    }

    // Publishes the pack as a blob and answers the next query with its manifest.
    QString publish(const AirportRuleSnapshot& p, const QString& manifestVersion)
    {
        const QByteArray blob = encodeRuleBlob(p);
        const QString digest = sha(blob);
        const QString path = QStringLiteral("/api/v3/client/rules/routing/") + kAirport + QLatin1Char('/') + manifestVersion
            + QLatin1Char('.') + digest.left(16) + QStringLiteral(".twrb");
        blobs.insert(path, blob);
        api.reply(Json { { "format", "twrb-v1" }, { "url", toJson(server.url(path)) }, { "sha256", toJson(digest.toUpper()) },
            { "version", toJson(manifestVersion) } });
        return digest;
    }

    template <typename T> T await(const Future<T>& f)
    {
        EXPECT_TRUE(waitUntilReady(f)) << "did not finish";
        return f.result();
    }

    QString file(const QString& name) const { return QDir(dir.path()).filePath(name); }
    QByteArray read(const QString& name) const
    {
        QFile f(file(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void write(const QString& name, const QByteArray& bytes) const
    {
        QFile f(file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    std::unique_ptr<RoutingRules> makeService()
    {
        return std::make_unique<RoutingRules>(
            account, api, fetcher, geo, [this] { return supportDir; }, clock());
    }
    int blobRequests() const
    {
        int n = 0;
        for (const ReceivedRequest& r : server.requests())
            n += r.target.startsWith("/api/v3/client/rules/routing/") ? 1 : 0;
        return n;
    }

    QTemporaryDir dir;
    QString supportDir = dir.path();
    ScriptedHttpServer server;
    QHash<QString, QByteArray> blobs;
    QByteArray etag = "\"e1\"";
    QByteArray digestHeader;
    bool holdBlob = false;
    QPointer<QTcpSocket> heldSocket;
    FakeRuleAccountContext account;
    FakeRoutingRulesApi api;
    FakeRuleBlobAccess access;
    RuleBlobFetcher fetcher { access, clock() };
    FakeGeoCoreAccess core;
    GeoCapability geo { core, [] { return std::optional<QByteArray>(); } };
    std::unique_ptr<RoutingRules> rules = makeService();
};

TEST_F(RoutingRulesTest, AnInlineReplyBecomesThePackAndSurvivesARestart)
{
    api.reply(Json::parse(
        R"({"format":"json","version":"v1","direct_domains":["a.example"," a.example ","b.example"],"block_ips":["1.2.3.4"]})"));
    const auto got = await(rules->refresh(true));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->directDomains, (QStringList { QStringLiteral("a.example"), QStringLiteral("b.example") }));
    EXPECT_EQ(got->airportId, kAirport);
    EXPECT_EQ(got->fetchedAt, kStart);
    ASSERT_EQ(api.queries.size(), 1);
    EXPECT_EQ(compactJsonText(api.queries[0]["accept_formats"]), QStringLiteral(R"(["twrb-v1","json"])"));
    EXPECT_TRUE(api.queries[0].contains("caps"));
    EXPECT_FALSE(QFileInfo::exists(file(QStringLiteral("routing_rules.bin.meta.json")))) << "an inline pack has no identity";

    const AirportRuleSnapshot onDisk = decodeRuleBlob(read(QStringLiteral("routing_rules.bin")));
    EXPECT_EQ(onDisk.directDomains, got->directDomains);
    EXPECT_EQ(onDisk.blockIps, QStringList { QStringLiteral("1.2.3.4") });

    rules = makeService();
    const auto reloaded = await(rules->rulesForConnect());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->version, QStringLiteral("v1"));
}

// The pack is renamed into place and its folder synced after the rename, before the write
// counts as done.
TEST_F(RoutingRulesTest, AStoredPackIsSyncedIntoItsFolder)
{
    std::mutex mutex;
    QStringList syncs;
    DirectorySync::setHookForTests([&](const QString& directory) {
        const std::lock_guard lock(mutex);
        syncs << QStringLiteral("%1 pack=%2")
                     .arg(QDir(directory) == QDir(dir.path()) ? QStringLiteral("support") : directory)
                     .arg(decodeRuleBlob(read(QStringLiteral("routing_rules.bin"))).version);
        return true;
    });
    struct Restore {
        ~Restore() { DirectorySync::setHookForTests({}); }
    } restore;
    api.reply(Json::parse(R"({"format":"json","version":"v9","direct_domains":["a.example"]})"));
    ASSERT_TRUE(await(rules->refresh(true)));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(syncs, QStringList { QStringLiteral("support pack=v9") });
}

TEST_F(RoutingRulesTest, TheLegacyJsonCacheIsConvertedOnceAndThenDeleted)
{
    write(QStringLiteral("routing_rules.json"),
        R"({"version":"old","airport_id":"AIRPORT_3B71E9D04A62","fetched_at":1700000000,"proxy_domains":["x.example"]})");
    api.hold = true; // keeps the background refresh from finishing
    const auto got = await(rules->rulesForConnect());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->proxyDomains, QStringList { QStringLiteral("x.example") });
    QDeadlineTimer until(5000);
    while (QFileInfo::exists(file(QStringLiteral("routing_rules.json"))) && !until.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(QFileInfo::exists(file(QStringLiteral("routing_rules.json"))));
    EXPECT_EQ(decodeRuleBlob(read(QStringLiteral("routing_rules.bin"))).version, QStringLiteral("old"));
}

TEST_F(RoutingRulesTest, AnEmptyBinaryCacheHoldsNoRulesAndTheLegacyFileIsNotRead)
{
    write(QStringLiteral("routing_rules.bin"), {});
    write(QStringLiteral("routing_rules.json"), R"({"version":"old","airport_id":"AIRPORT_3B71E9D04A62"})");
    api.token.reset();
    EXPECT_FALSE(await(rules->rulesForConnect()));
    EXPECT_TRUE(QFileInfo::exists(file(QStringLiteral("routing_rules.json"))));
    EXPECT_TRUE(api.queries.isEmpty()) << "nothing is fetched while signed out";
}

TEST_F(RoutingRulesTest, TheLoadRemovesWhatKilledWritesLeftButNotALiveWritersFiles)
{
    const QString ended = QString::number(endedProcessId());
    const QString live = QString::number(::getppid());
    const QStringList left { QStringLiteral("routing_rules.bin.tmp-") + ended + QStringLiteral("-5f0e1a2b3c4d5"),
        QStringLiteral("routing_rules.bin.meta.json.tmp-") + ended + QStringLiteral("-5f0e1a2b3c4d5"),
        QStringLiteral("routing_rules.bin.tmp.5f0e1a2b3c4d4") };
    const QStringList kept { QStringLiteral("routing_rules.bin.tmp-") + live + QStringLiteral("-5f0e1a2b3c4d5"),
        QStringLiteral("routing_rules.bin.tmp.5f0e1a2b3c4d6"), QStringLiteral("keep.me") };
    for (const QString& name : left + kept)
        write(name, "partial");
    // The earlier builds' name without a writer's id: the first one is two hours old.
    QFile old(file(left.last()));
    ASSERT_TRUE(old.open(QIODevice::ReadWrite));
    ASSERT_TRUE(old.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-7200), QFileDevice::FileModificationTime));
    old.close();
    api.token.reset();
    EXPECT_FALSE(await(rules->rulesForConnect()));
    QStringList expected = kept;
    expected.sort();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name), expected);
}

TEST_F(RoutingRulesTest, ACorruptBinaryCacheIsDeletedAndTheLegacyFileTried)
{
    AppLogCapture log;
    write(QStringLiteral("routing_rules.bin"), "TWRX-corrupt");
    write(QStringLiteral("routing_rules.json"), R"({"version":"old","airport_id":"AIRPORT_3B71E9D04A62","direct_ips":["1.1.1.1"]})");
    api.token.reset();
    const auto got = await(rules->rulesForConnect());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->directIps, QStringList { QStringLiteral("1.1.1.1") });
    EXPECT_EQ(log.count(QStringLiteral("[RoutingRules] binary cache load failed: bad magic 54575258")), 1);
}

TEST_F(RoutingRulesTest, AnotherTenantsCacheIsIgnoredAndATenantSwitchDropsThePack)
{
    write(QStringLiteral("routing_rules.bin"), encodeRuleBlob(pack(QStringLiteral("v1"), QStringLiteral("OTHER"))));
    api.token.reset();
    EXPECT_FALSE(await(rules->rulesForConnect()));

    write(QStringLiteral("routing_rules.bin"), encodeRuleBlob(pack(QStringLiteral("v1"))));
    rules = makeService();
    ASSERT_TRUE(await(rules->rulesForConnect()));
    const qint64 generation = rules->generation();
    account.airportId = QStringLiteral("OTHER");
    EXPECT_FALSE(rules->current());
    EXPECT_EQ(rules->generation(), generation + 1);
}

TEST_F(RoutingRulesTest, AManifestPackIsDownloadedVerifiedAndAnUnchangedManifestSkipsTheBody)
{
    AppLogCapture log;
    const QString digest = publish(pack(QStringLiteral("inner-7")), QStringLiteral("m7"));
    const auto got = await(rules->refresh(true));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->version, QStringLiteral("inner-7"));
    EXPECT_EQ(got->fetchedAt, kStart);
    EXPECT_EQ(blobRequests(), 1);
    const ReceivedRequest& request = server.requests().last();
    EXPECT_EQ(request.header("authorization"), "Bearer session-token");
    EXPECT_EQ(request.header("x-airport-id"), kAirport.toUtf8());
    EXPECT_EQ(request.header("x-device-id"), "device-1");
    EXPECT_EQ(request.header("x-key-id"), "key-1");
    EXPECT_EQ(request.header("accept"), "application/vnd.tarnwell.rules+bin, application/octet-stream");
    EXPECT_FALSE(request.hasHeader("if-none-match"));
    ASSERT_TRUE(rules->identity());
    EXPECT_EQ(rules->identity()->sha256, digest);
    EXPECT_EQ(rules->identity()->etag, QStringLiteral("\"e1\""));
    EXPECT_EQ(rules->identity()->packVersion, QStringLiteral("inner-7"));
    const QByteArray binaryBefore = read(QStringLiteral("routing_rules.bin"));
    const QByteArray sidecarBefore = read(QStringLiteral("routing_rules.bin.meta.json"));
    EXPECT_TRUE(sidecarBefore.contains("\"manifest_version\":\"m7\""));

    clock().setWallTime(kStart.addSecs(7200));
    api.reply(Json { { "format", "twrb-v1" }, { "url", toJson(server.url(QStringLiteral("/elsewhere"))) }, { "sha256", toJson(digest) },
        { "version", "m7" } });
    const auto again = await(rules->rulesForConnect());
    ASSERT_TRUE(again);
    ASSERT_TRUE(waitUntilReady(rules->refresh(false)));
    EXPECT_EQ(blobRequests(), 1);
    EXPECT_EQ(rules->current()->fetchedAt, kStart.addSecs(7200)) << "the pack is marked fetched now";
    EXPECT_EQ(read(QStringLiteral("routing_rules.bin")), binaryBefore);
    EXPECT_EQ(read(QStringLiteral("routing_rules.bin.meta.json")), sidecarBefore);
    EXPECT_EQ(log.count(QStringLiteral("[RoutingRules] twrb-v1 manifest matches cached pack (version=m7); skipping body download")), 1);

    // A restarted client trusts the sidecar only for the pack it describes.
    rules = makeService();
    ASSERT_TRUE(await(rules->rulesForConnect()));
    ASSERT_TRUE(rules->identity());
    EXPECT_EQ(rules->identity()->manifestVersion, QStringLiteral("m7"));
}

TEST_F(RoutingRulesTest, ANewManifestSendsTheEntityTagAndANotModifiedAnswerKeepsThePack)
{
    AppLogCapture log;
    const QString digest = publish(pack(QStringLiteral("inner-1")), QStringLiteral("m1"));
    ASSERT_TRUE(await(rules->refresh(true)));
    // The same blob under a new manifest version: the download is conditional.
    const QString m1 = blobs.keys().first();
    const QString m2
        = QStringLiteral("/api/v3/client/rules/routing/") + kAirport + QStringLiteral("/m2.") + digest.left(16) + QStringLiteral(".twrb");
    blobs.insert(m2, blobs.value(m1));
    api.reply(Json { { "format", "twrb-v1" }, { "url", toJson(server.url(m1)) }, { "sha256", toJson(digest) }, { "version", "m2" } });
    clock().setWallTime(kStart.addSecs(60));
    const auto kept = await(rules->refresh(true));
    ASSERT_TRUE(kept);
    EXPECT_EQ(server.requests().last().header("if-none-match"), "\"e1\"");
    EXPECT_EQ(kept->version, QStringLiteral("inner-1"));
    EXPECT_EQ(kept->fetchedAt, kStart.addSecs(60));
    EXPECT_EQ(log.count(QStringLiteral("[RoutingRules] twrb-v1 304 not modified; keeping cached pack")), 1);
}

TEST_F(RoutingRulesTest, AFailedDownloadFallsBackToInlineListsOrKeepsThePreviousPack)
{
    AppLogCapture log;
    api.reply(Json::parse(
        R"({"format":"twrb-v1","url":"http://127.0.0.1:1/none","sha256":"00","version":"m1","direct_domains":["inline.example"]})"));
    const auto inlined = await(rules->refresh(true));
    ASSERT_TRUE(inlined);
    EXPECT_EQ(inlined->directDomains, QStringList { QStringLiteral("inline.example") });
    EXPECT_EQ(log.count(QStringLiteral("[RoutingRules] twrb-v1 binary fetch failed: invalid V3 routing blob identity")), 1);

    api.reply(Json::parse(R"({"format":"twrb-v1","url":"http://127.0.0.1:1/none","sha256":"00","version":"m1"})"));
    const auto previous = await(rules->refresh(true));
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->directDomains, QStringList { QStringLiteral("inline.example") });

    api.reply(Json::parse(R"({"format":"twrb-v1","version":"m1"})"));
    EXPECT_EQ(await(rules->refresh(true))->directDomains, QStringList { QStringLiteral("inline.example") });
    EXPECT_EQ(log.count(QStringLiteral("[RoutingRules] twrb-v1 manifest missing url; falling back")), 1);
}

TEST_F(RoutingRulesTest, AManifestWithoutADigestIsNeverDownloaded)
{
    AppLogCapture log;
    publish(pack(QStringLiteral("inner-1")), QStringLiteral("m1"));
    api.replies.clear();
    Json manifest { { "format", "twrb-v1" }, { "url", toJson(server.url(blobs.keys().first())) }, { "version", "m1" } };
    api.reply(manifest);
    EXPECT_FALSE(await(rules->refresh(true)));
    EXPECT_EQ(blobRequests(), 0);
    EXPECT_EQ(log.count(QStringLiteral("[RoutingRules] twrb-v1 manifest carries no sha256; refusing an unverified body")), 1);
    manifest["proxy_domains"] = Json::array({ "p.example" });
    api.reply(manifest);
    EXPECT_EQ(await(rules->refresh(true))->proxyDomains, QStringList { QStringLiteral("p.example") });
    EXPECT_EQ(blobRequests(), 0);
}

TEST_F(RoutingRulesTest, ABodyThatDoesNotMatchItsDigestIsRefused)
{
    AppLogCapture log;
    const QString digest = publish(pack(QStringLiteral("inner-1")), QStringLiteral("m1"));
    blobs[blobs.keys().first()] = encodeRuleBlob(pack(QStringLiteral("tampered")));
    EXPECT_FALSE(await(rules->refresh(true)));
    EXPECT_EQ(log.count(QStringLiteral("[RoutingRules] twrb-v1 binary fetch failed: V3 rule blob digest mismatch")), 1);
    EXPECT_FALSE(QFileInfo::exists(file(QStringLiteral("routing_rules.bin"))));

    digestHeader = "ff";
    blobs[blobs.keys().first()] = encodeRuleBlob(pack(QStringLiteral("inner-1")));
    api.reply(Json {
        { "format", "twrb-v1" }, { "url", toJson(server.url(blobs.keys().first())) }, { "sha256", toJson(digest) }, { "version", "m1" } });
    EXPECT_FALSE(await(rules->refresh(true)));
    EXPECT_EQ(log.count(QStringLiteral("[RoutingRules] twrb-v1 binary fetch failed: V3 rule blob response digest mismatch")), 1);
}

TEST_F(RoutingRulesTest, AReplyInAnotherFormatIsReadInlineEvenWithoutLists)
{
    api.reply(Json::object());
    const auto empty = await(rules->refresh(true));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->version.isEmpty());
    EXPECT_FALSE(empty->hasAnyRules());
}

TEST_F(RoutingRulesTest, ColdConnectsShareOneRefreshAndWaitAtMostThreeSeconds)
{
    AppLogCapture log;
    api.hold = true;
    api.reply(Json::parse(R"({"version":"v1","direct_domains":["d.example"],"proxy_domains":["p.example","q.example"]})"));
    const Future<std::optional<AirportRuleSnapshot>> first = rules->rulesForConnect();
    ASSERT_TRUE(waitUntilReady(first));
    EXPECT_FALSE(first.result()) << "nothing cached and nothing running: connect without airport rules";
    QDeadlineTimer until(5000);
    while (api.held.empty() && !until.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(api.held.size(), 1u);

    const Future<std::optional<AirportRuleSnapshot>> second = rules->rulesForConnect();
    QCoreApplication::processEvents();
    EXPECT_FALSE(second.isReady());
    api.release();
    const auto got = await(second);
    ASSERT_TRUE(got);
    EXPECT_EQ(api.queries.size(), 1) << "both connects shared one download";
    EXPECT_EQ(log.count(QStringLiteral("[RoutingRules] cold-start connect: awaited in-flight refresh, got 1 direct + 2 proxy entries")), 1);
}

TEST_F(RoutingRulesTest, ARefreshSlowerThanThreeSecondsLetsTheConnectGoOnWithoutRules)
{
    AppLogCapture log;
    api.hold = true;
    api.reply(Json::parse(R"({"version":"v2"})"));
    ASSERT_FALSE(await(rules->rulesForConnect()));
    QDeadlineTimer until(5000);
    while (api.held.empty() && !until.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const Future<std::optional<AirportRuleSnapshot>> waiting = rules->rulesForConnect();
    QCoreApplication::processEvents();
    EXPECT_FALSE(waiting.isReady());
    advance(2999ms);
    EXPECT_FALSE(waiting.isReady());
    advance(1ms);
    ASSERT_TRUE(waitUntilReady(waiting));
    EXPECT_FALSE(waiting.result());
    EXPECT_EQ(log.count(QStringLiteral(
                  "[RoutingRules] cold-start connect: in-flight refresh still running after 3s; proceeding with null rules")),
        1);
    EXPECT_EQ(api.queries.size(), 1) << "the running refresh is joined, not repeated";
    api.release();
}

TEST_F(RoutingRulesTest, SignOutDuringADownloadDropsItsResultAndWritesNothing)
{
    publish(pack(QStringLiteral("inner-1")), QStringLiteral("m1"));
    holdBlob = true;
    const Future<std::optional<AirportRuleSnapshot>> running = rules->refresh(true);
    QDeadlineTimer until(5000);
    while (!heldSocket && !until.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(heldSocket);
    account.switchSession(std::nullopt);
    access.sessionGeneration += 1;
    const QByteArray blob = blobs.values().first();
    heldSocket->write(ScriptedHttpServer::reply(200, blob, { "ETag: \"e1\"" }));
    ASSERT_TRUE(waitUntilReady(running));
    EXPECT_FALSE(running.result());
    EXPECT_FALSE(rules->current());
    EXPECT_FALSE(QFileInfo::exists(file(QStringLiteral("routing_rules.bin"))));
    EXPECT_FALSE(QFileInfo::exists(file(QStringLiteral("routing_rules.bin.meta.json"))));
    QDir folder(dir.path());
    EXPECT_TRUE(folder.entryList(QDir::Files).isEmpty()) << qPrintable(folder.entryList(QDir::Files).join(QLatin1Char(',')));
}

TEST_F(RoutingRulesTest, ASignOutDuringTheQueryChangesNothing)
{
    api.hold = true;
    api.reply(Json::parse(R"({"version":"v1","direct_domains":["d.example"]})"));
    const Future<std::optional<AirportRuleSnapshot>> running = rules->refresh(true);
    QDeadlineTimer until(5000);
    while (api.held.empty() && !until.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    account.switchSession(std::nullopt);
    api.release();
    ASSERT_TRUE(waitUntilReady(running));
    EXPECT_FALSE(running.result());
    EXPECT_FALSE(QFileInfo::exists(file(QStringLiteral("routing_rules.bin"))));
}

TEST_F(RoutingRulesTest, DeletingTheCacheFilesRemovesLeftoversAndReadsNothingBack)
{
    api.reply(Json::parse(R"({"version":"v1","direct_domains":["d.example"]})"));
    ASSERT_TRUE(await(rules->refresh(true)));
    write(QStringLiteral("routing_rules.bin.tmp.5f0e1a2b3c4d5"), "partial");
    write(QStringLiteral("routing_rules.json"), "{}");
    write(QStringLiteral("routing_rules.bin.meta.json"), "{}");
    write(QStringLiteral("keep.me"), "x");
    ASSERT_TRUE(waitUntilReady(rules->deleteCacheFiles()));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("keep.me") });
    EXPECT_FALSE(rules->current());
    EXPECT_TRUE(rules->isLoaded());
    api.token.reset();
    EXPECT_FALSE(await(rules->rulesForConnect()));
}

TEST_F(RoutingRulesTest, APackThatCannotBeStoredIsNotPutInForce)
{
    AppLogCapture log;
    api.reply(Json::parse(R"({"version":"v1","direct_domains":["d.example"]})"));
    ASSERT_TRUE(await(rules->refresh(true)));
    // The support directory turns out to be a plain file: nothing can be written under it.
    write(QStringLiteral("not-a-directory"), "x");
    supportDir = file(QStringLiteral("not-a-directory"));
    api.reply(Json::parse(R"({"version":"v2","direct_domains":["new.example"]})"));
    const auto got = await(rules->refresh(true));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->version, QStringLiteral("v1"));
    EXPECT_EQ(rules->current()->version, QStringLiteral("v1"));
    EXPECT_EQ(log.startingWith(QStringLiteral("[RoutingRules] cache save failed: ")).size(), 1);
    EXPECT_EQ(log.startingWith(QStringLiteral("[RoutingRules] refresh failed: ")).size(), 1);
}

TEST_F(RoutingRulesTest, AFreshPackIsNotFetchedAgainUnlessForced)
{
    api.reply(Json::parse(R"({"version":"v1"})"));
    ASSERT_TRUE(await(rules->refresh(true)));
    clock().setWallTime(kStart.addSecs(3599));
    ASSERT_TRUE(await(rules->refresh(false)));
    EXPECT_EQ(api.queries.size(), 1);
    rules->resetForTenant();
    EXPECT_FALSE(rules->isLoaded());
    EXPECT_FALSE(rules->current());
}

} // namespace
