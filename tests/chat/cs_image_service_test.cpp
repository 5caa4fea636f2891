// The chat's picture transfer against a scripted HTTP exchange in virtual time: the proofs and
// the sealed reply against independently computed vectors, the requests' headers, the limits,
// the origin check, the journalled upload with its pinned authority and the 4091 answer, and
// the time limit of an exchange.

#include "app/api/api_errors.h"
#include "app/api/client_mutation_journal.h"
#include "app/platform/crypto.h"
#include "app/runtime/timeout.h"
#include "app/storage/session_cache_stale.h"
#include "app/support/cs_chat_errors.h"
#include "app/support/cs_image_service.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_key_manager.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fixtures.h"
#include "tests/support/known_answer_vectors.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Each exchange takes the first answer not used yet, or the last one again.
struct HttpScript {
    using Answer = std::function<Future<CsImageHttpReply>(const CsImageHttpRequest&)>;
    QList<CsImageHttpRequest> requests;
    QList<Answer> answers;
    int used = 0;
    int closed = 0;
};

class ScriptedImageHttp final : public CsImageHttp {
public:
    explicit ScriptedImageHttp(HttpScript& script)
        : m_script(script)
    {
    }
    QCoro::Task<CsImageHttpReply> exchange(CsImageHttpRequest request) override
    {
        m_script.requests.append(request);
        if (m_script.answers.empty())
            throw std::runtime_error("unscripted exchange");
        const HttpScript::Answer answer = m_script.answers.at(std::min<qsizetype>(m_script.used++, m_script.answers.size() - 1));
        const Future<CsImageHttpReply> reply = answer(request);
        co_return co_await reply;
    }
    void close() override { ++m_script.closed; }

private:
    HttpScript& m_script;
};

QByteArray sealedReply(const QByteArray& key, const Json& inner, qint64 timestamp)
{
    const QByteArray nonce = Crypto::randomBytes(12);
    const QByteArray sealed = Crypto::aes256GcmSeal(key, nonce, compactJson(inner));
    const QByteArray e = sealed.left(sealed.size() - 16).toBase64();
    const QByteArray i = nonce.toBase64();
    const QByteArray g = sealed.right(16).toBase64();
    const QByteArray hmacKey = Crypto::hex(Crypto::sha256(key)).toUtf8();
    const QString signature = Crypto::hex(Crypto::hmacSha256(hmacKey, e + i + g + QByteArray::number(timestamp)));
    Json envelope { { "timestamp", timestamp }, { "encrypted_data", e.toStdString() }, { "iv", i.toStdString() },
        { "tag", g.toStdString() }, { "signature", signature.toStdString() } };
    return compactJson(envelope);
}

QString header(const CsImageHttpRequest& r, const char* name)
{
    for (const auto& [n, v] : r.headers)
        if (n.compare(QByteArray(name), Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(v);
    return QStringLiteral("<absent>");
}

class CsImageServiceTest : public VirtualTimeTest {
protected:
    void SetUp() override
    {
        clock().setWallTime(QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
        keys.key = QByteArray(32, '\x11');
        keys.currentKeyId = QStringLiteral("kid-1");
        keys.token = QStringLiteral("token-1");
        keys.owner = QStringLiteral("owner-1");
        storage.put(QStringLiteral("device_id"), QStringLiteral("dev-1"));
        CsImageService::Dependencies deps;
        deps.transportMode = [this] { return mode; };
        deps.trustedOrigin = [this] { return origin; };
        deps.airportId = [] { return QStringLiteral("AIRPORT_3B71E9D04A62"); };
        deps.storage = &storage;
        deps.keys = &keys;
        deps.sessionGeneration = [this] { return generation; };
        deps.newHttp = [this] { return std::make_unique<ScriptedImageHttp>(script); };
        deps.clock = &clock();
        service = std::make_unique<CsImageService>(std::move(deps));
    }

    void answer(std::function<Future<CsImageHttpReply>(const CsImageHttpRequest&)> a) { script.answers.push_back(std::move(a)); }
    void answerReply(int status, QByteArray body, bool overLimit = false)
    {
        answer([=](const CsImageHttpRequest&) { return Future<CsImageHttpReply>::ready(CsImageHttpReply { status, body, overLimit }); });
    }
    void answerInner(const Json& inner, qint64 timestamp = 1700000000)
    {
        const QByteArray key = keys.key;
        answer([=](const CsImageHttpRequest&) {
            return Future<CsImageHttpReply>::ready(CsImageHttpReply { 200, sealedReply(key, inner, timestamp), false });
        });
    }
    QMap<QString, PendingClientMutation> journal()
    {
        ClientMutationJournal j(storage, QStringLiteral("AIRPORT_3B71E9D04A62"), QStringLiteral("dev-1"));
        return awaitTaskReal(j.readAll());
    }
    template <typename T> T run(QCoro::Task<T> task)
    {
        const Future<T> f = toFuture(std::move(task));
        EXPECT_TRUE(runUntilReady(clock(), f, 1min, 100ms));
        return f.result();
    }

    FakeKeyManager keys;
    FakeSecureStorage storage;
    HttpScript script;
    std::optional<QString> mode = QStringLiteral("v3-required");
    std::optional<QString> origin = QStringLiteral("https://api.velmora.test:8443/");
    qint64 generation = 4;
    std::unique_ptr<CsImageService> service;
};

} // namespace

TEST(CsImageProof, MatchesTheIndependentVectors)
{
    const Json v = loadVectors(QStringLiteral("support/vectors.json"));
    ASSERT_TRUE(v.contains("upload")) << "no vectors";
    const QByteArray key = hexBytes(v["key_hex"]);
    EXPECT_EQ(CsImageService::uploadLabel(), hexBytes(v["upload"]["label_hex"]));
    EXPECT_EQ(CsImageService::downloadLabel(), hexBytes(v["download"]["label_hex"]));
    EXPECT_EQ(CsImageService::uploadLabel().size(), 35);
    EXPECT_EQ(CsImageService::downloadLabel().size(), 37);
    EXPECT_EQ(CsImageService::sha256Hex(hexBytes(v["picture_hex"])), text(v["picture_sha256"]));
    for (const char* which : { "upload", "download", "empty_fields" }) {
        const Json& c = v[which];
        QStringList fields;
        for (const Json& f : c["fields"])
            fields << text(f);
        const QByteArray label = std::string(which) == "upload" ? CsImageService::uploadLabel() : CsImageService::downloadLabel();
        EXPECT_EQ(CsImageService::proof(label, fields, key), text(c["proof"])) << which;
    }
}

TEST_F(CsImageServiceTest, OpensTheVectorsReplyAndRefusesTamperedOrOldOnes)
{
    const Json v = loadVectors(QStringLiteral("support/vectors.json"));
    ASSERT_TRUE(v.contains("reply"));
    const QByteArray key = hexBytes(v["key_hex"]);
    const Json envelope = v["reply"]["envelope"];
    EXPECT_EQ(service->openResponse(compactJson(envelope), key), Json::parse(v["reply"]["inner"].get<std::string>()));

    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        qint64 nowOffset;
    };
    const Case cases[] = {
        { "300 s old", [](Json&) {}, 300 },
        { "301 s old", [](Json&) {}, 301 },
        { "301 s ahead", [](Json&) {}, -301 },
        { "signature", [](Json& e) { e["signature"] = std::string(64, '0'); }, 0 },
        { "no signature", [](Json& e) { e.erase("signature"); }, 0 },
        { "tag", [](Json& e) { e["tag"] = QByteArray(16, 'x').toBase64().toStdString(); }, 0 },
        { "timestamp text", [](Json& e) { e["timestamp"] = "1700000000"; }, 0 },
        { "iv number", [](Json& e) { e["iv"] = 3; }, 0 },
    };
    for (const Case& c : cases) {
        Json changed = envelope;
        c.change(changed);
        clock().setWallTime(QDateTime::fromSecsSinceEpoch(1700000000 + c.nowOffset, Qt::UTC));
        const bool accepted = std::string(c.name) == "300 s old";
        try {
            service->openResponse(compactJson(changed), key);
            EXPECT_TRUE(accepted) << c.name << " was accepted";
        } catch (const EncryptedHttpException& e) {
            EXPECT_FALSE(accepted) << c.name;
            EXPECT_EQ(e.serviceCode(), 500) << c.name;
        }
    }
    clock().setWallTime(QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
    EXPECT_THROW(service->openResponse("[1]", key), EncryptedHttpException);
    EXPECT_THROW(service->openResponse("\xff{}", key), EncryptedHttpException);
}

TEST_F(CsImageServiceTest, UploadSendsTheJournalledOperationWithItsProof)
{
    const QByteArray picture(2048, 'q');
    answerInner(Json { { "c", 0 }, { "m", "ok" }, { "d", { { "seq", 31 } } } });
    EXPECT_EQ(run(service->upload(QStringLiteral("sess-1"), picture, 4)), 31);
    ASSERT_EQ(script.requests.size(), 1);
    const CsImageHttpRequest& r = script.requests[0];
    EXPECT_EQ(r.method, QByteArray("POST"));
    EXPECT_EQ(r.url.toString(), QStringLiteral("https://api.velmora.test:8443/api/v3/client/cs/image"));
    EXPECT_EQ(r.body, picture);
    EXPECT_EQ(r.replyLimit, 65536);
    EXPECT_EQ(header(r, "authorization"), QStringLiteral("Bearer token-1"));
    EXPECT_EQ(header(r, "X-Airport-ID"), QStringLiteral("AIRPORT_3B71E9D04A62"));
    EXPECT_EQ(header(r, "X-Device-ID"), QStringLiteral("dev-1"));
    EXPECT_EQ(header(r, "X-Key-ID"), QStringLiteral("kid-1"));
    EXPECT_EQ(header(r, "X-CS-Session-UUID"), QStringLiteral("sess-1"));
    EXPECT_EQ(header(r, "X-CS-Seq"), QStringLiteral("<absent>"));
    EXPECT_EQ(header(r, "X-Client-Operation-Receipt"), QStringLiteral("completed-v1"));
    EXPECT_EQ(header(r, "content-type"), QStringLiteral("application/octet-stream"));
    const QString operation = header(r, "Idempotency-Key");
    EXPECT_TRUE(PendingClientMutation::isOperationId(operation));
    EXPECT_EQ(header(r, "X-Client-Operation-Created-At"), QStringLiteral("1700000000"));
    const QString expected = CsImageService::proof(CsImageService::uploadLabel(),
        { QStringLiteral("AIRPORT_3B71E9D04A62"), QStringLiteral("dev-1"), QStringLiteral("kid-1"), QStringLiteral("token-1"), operation,
            QStringLiteral("1700000000"), QStringLiteral("sess-1"), CsImageService::sha256Hex(picture) },
        keys.key);
    EXPECT_EQ(header(r, "X-CS-Image-Proof"), expected);
    EXPECT_TRUE(journal().isEmpty()) << "a completed upload stays journalled";
    EXPECT_EQ(script.closed, 1);
}

TEST_F(CsImageServiceTest, An4091KeepsTheOperationForARepeatWithTheSameIdentity)
{
    const QByteArray picture(100, 'z');
    QString firstOperation;
    const auto receiptOf = [](const CsImageHttpRequest& r) {
        return Json { { "state", "completed" }, { "id", header(r, "Idempotency-Key").toStdString() },
            { "created_at", header(r, "X-Client-Operation-Created-At").toLongLong() } };
    };
    const QByteArray key = keys.key;
    answer([&, key](const CsImageHttpRequest& r) {
        firstOperation = header(r, "Idempotency-Key");
        const Json inner { { "c", 4091 }, { "m", "operation in progress" }, { "operation_receipt", receiptOf(r) } };
        return Future<CsImageHttpReply>::ready(CsImageHttpReply { 200, sealedReply(key, inner, 1700000000), false });
    });
    try {
        run(service->upload(QStringLiteral("sess-1"), picture, 4));
        FAIL() << "4091 succeeded";
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.serviceCode(), 4091);
        EXPECT_TRUE(e.serverVerified());
    }
    EXPECT_EQ(journal().size(), 1) << "4091 removed the pending operation";

    // The repeat, later and after a key rotation, speaks with the operation's first authority.
    advance(90s);
    keys.key = QByteArray(32, '\x22');
    keys.currentKeyId = QStringLiteral("kid-2");
    answer([&, key](const CsImageHttpRequest& r) {
        const Json inner { { "c", 0 }, { "m", "ok" }, { "d", { { "seq", 8 } } }, { "operation_receipt", receiptOf(r) } };
        return Future<CsImageHttpReply>::ready(CsImageHttpReply { 200, sealedReply(key, inner, 1700000090), false });
    });
    EXPECT_EQ(run(service->upload(QStringLiteral("sess-1"), picture, 4)), 8);
    ASSERT_EQ(script.requests.size(), 2);
    EXPECT_EQ(header(script.requests[1], "Idempotency-Key"), firstOperation);
    EXPECT_EQ(header(script.requests[1], "X-Client-Operation-Created-At"), QStringLiteral("1700000000"));
    EXPECT_EQ(header(script.requests[1], "X-Key-ID"), QStringLiteral("kid-1"));
    EXPECT_TRUE(journal().isEmpty());
}

TEST_F(CsImageServiceTest, AnotherErrorWithAMatchingReceiptEndsTheOperation)
{
    const QByteArray key = keys.key;
    answer([key](const CsImageHttpRequest& r) {
        const Json receipt { { "state", "completed" }, { "id", header(r, "Idempotency-Key").toStdString() },
            { "created_at", header(r, "X-Client-Operation-Created-At").toLongLong() } };
        const Json inner { { "c", 4005 }, { "m", "session ended" }, { "operation_receipt", receipt } };
        return Future<CsImageHttpReply>::ready(CsImageHttpReply { 200, sealedReply(key, inner, 1700000000), false });
    });
    try {
        run(service->upload(QStringLiteral("sess-1"), QByteArray(10, 'a'), 4));
        FAIL();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.serviceCode(), 4005);
        EXPECT_EQ(e.message(), QStringLiteral("session ended"));
    }
    EXPECT_TRUE(journal().isEmpty());
    // Without "d" a success answers seq 0.
    answerInner(Json { { "c", 0 } });
    EXPECT_EQ(run(service->upload(QStringLiteral("sess-1"), QByteArray(11, 'a'), 4)), 0);
}

TEST_F(CsImageServiceTest, UploadSizeIsCheckedBeforeAnyRequest)
{
    answerInner(Json { { "c", 0 }, { "d", { { "seq", 1 } } } });
    EXPECT_EQ(run(service->upload(QStringLiteral("s"), QByteArray(5242880, 'a'), 4)), 1);
    ASSERT_EQ(script.requests.size(), 1);
    for (const QByteArray& refused : { QByteArray(5242881, 'a'), QByteArray() }) {
        try {
            run(service->upload(QStringLiteral("s"), refused, 4));
            FAIL() << refused.size();
        } catch (const CsChatError& e) {
            EXPECT_EQ(e.code(), QStringLiteral("cs_image_size"));
        }
    }
    EXPECT_EQ(script.requests.size(), 1);
}

TEST_F(CsImageServiceTest, DownloadsWithTheSessionKeyAndItsLimits)
{
    EXPECT_EQ(run(service->download(QStringLiteral("s"), 0, 4)), std::nullopt);
    EXPECT_TRUE(script.requests.isEmpty()) << "seq 0 made a request";

    answerReply(200, "picture");
    EXPECT_EQ(run(service->download(QStringLiteral("s"), 6, 4)), QByteArray("picture"));
    const CsImageHttpRequest& r = script.requests.last();
    EXPECT_EQ(r.method, QByteArray("GET"));
    EXPECT_FALSE(r.body.has_value());
    EXPECT_EQ(r.replyLimit, 5242880);
    EXPECT_EQ(header(r, "X-CS-Seq"), QStringLiteral("6"));
    EXPECT_EQ(header(r, "Idempotency-Key"), QStringLiteral("<absent>"));
    EXPECT_EQ(header(r, "X-CS-Image-Proof"),
        CsImageService::proof(CsImageService::downloadLabel(),
            { QStringLiteral("AIRPORT_3B71E9D04A62"), QStringLiteral("dev-1"), QStringLiteral("kid-1"), QStringLiteral("token-1"),
                QStringLiteral("s"), QStringLiteral("6") },
            keys.key));

    answerReply(200, QByteArray());
    EXPECT_EQ(run(service->download(QStringLiteral("s"), 6, 4)), std::nullopt);

    struct Refusal {
        int status;
        bool overLimit;
        qint64 code;
    };
    for (const Refusal& refusal : { Refusal { 302, false, 302 }, Refusal { 404, false, 404 }, Refusal { 200, true, 500 } }) {
        answerReply(refusal.status, "x", refusal.overLimit);
        try {
            run(service->download(QStringLiteral("s"), 6, 4));
            FAIL() << refusal.status;
        } catch (const EncryptedHttpException& e) {
            EXPECT_EQ(e.serviceCode(), refusal.code) << refusal.status;
        }
    }
}

TEST_F(CsImageServiceTest, OnlyABareHttpsOriginIsTrusted)
{
    struct Case {
        const char* origin;
        bool trusted;
    };
    const Case cases[] = {
        { "https://api.velmora.test:8443/", true },
        { "https://api.velmora.test", true },
        { "https://api.velmora.test/x", false },
        { "https://api.velmora.test/?a=1", false },
        { "https://api.velmora.test/#f", false },
        { "https://user@api.velmora.test/", false },
        { "http://api.velmora.test/", false },
        { "https:///", false },
    };
    for (const Case& c : cases) {
        origin = QString::fromLatin1(c.origin);
        try {
            run(service->resolveScope(4));
            EXPECT_TRUE(c.trusted) << c.origin;
        } catch (const CsChatError& e) {
            EXPECT_FALSE(c.trusted) << c.origin;
            EXPECT_EQ(e.code(), QStringLiteral("cs_image_origin_untrusted")) << c.origin;
        }
    }
}

TEST_F(CsImageServiceTest, TheScopeNeedsItsPartsAndStaysTheSame)
{
    mode = QStringLiteral("legacy");
    EXPECT_THROW(run(service->resolveScope(4)), ProviderV3ContractIncompatibility);
    mode = QStringLiteral("v3-required");
    EXPECT_THROW(run(service->resolveScope(5)), CsChatError) << "another generation";
    keys.owner.reset();
    EXPECT_THROW(run(service->resolveScope(4)), CsChatError);
    keys.owner = QStringLiteral("owner-1");
    const CsImageScope scope = run(service->resolveScope(4));
    run(service->checkScope(scope));
    origin = QStringLiteral("https://other.velmora.test/");
    EXPECT_THROW(run(service->checkScope(scope)), SessionCacheStale);
}

TEST_F(CsImageServiceTest, AnExchangeEndsAfterTwentySeconds)
{
    Completer<CsImageHttpReply> never;
    answer([never](const CsImageHttpRequest&) { return never.future(); });
    const Future<std::optional<QByteArray>> f = toFuture(service->download(QStringLiteral("s"), 3, 4));
    advance(19s);
    EXPECT_FALSE(f.isReady());
    advance(2s);
    ASSERT_TRUE(f.isReady());
    EXPECT_THROW(f.result(), TimeoutError);
    EXPECT_EQ(script.closed, 1);
    // The exchange itself still waits: it ends with its connection.
    never.failWith(std::runtime_error("connection closed"));
}
