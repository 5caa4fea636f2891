#include "app/platform/crypto.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/fixtures.h"
#include "tests/support/known_answer_vectors.h"

#include <QSet>

#include <gtest/gtest.h>

namespace {

const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// The signature the service writes, computed here from the wrapper's primitives.
QString signatureOf(const QByteArray& key, const QString& e, const QString& i, const QString& g, qint64 t)
{
    const QByteArray hmacKey = Crypto::hex(Crypto::sha256(key)).toUtf8();
    return Crypto::hex(Crypto::hmacSha256(hmacKey, (e + i + g + QString::number(t)).toUtf8()));
}

std::string str(const Json& j, const char* k)
{
    return j[k].get<std::string>();
}

class EncryptedEnvelopeTest : public VirtualTimeTest {
protected:
    qint64 now() { return clock().wallNowMs() / 1000; }

    // A reply as the service seals it: the envelope of plaintext at time t, signed.
    Json reply(const QByteArray& plaintext, qint64 t, const QByteArray& key = kKey)
    {
        const QByteArray nonce = Crypto::randomBytes(12);
        const QByteArray sealed = Crypto::aes256GcmSeal(key, nonce, plaintext);
        Json r = Json::object();
        r["code"] = 0;
        r["encrypted_data"] = sealed.left(sealed.size() - 16).toBase64().toStdString();
        r["iv"] = nonce.toBase64().toStdString();
        r["tag"] = sealed.right(16).toBase64().toStdString();
        r["timestamp"] = t;
        resign(r, key);
        return r;
    }
    static void resign(Json& r, const QByteArray& key = kKey)
    {
        r["signature"] = signatureOf(
            key, toQString(str(r, "encrypted_data")), toQString(str(r, "iv")), toQString(str(r, "tag")), r["timestamp"].get<qint64>())
                             .toStdString();
    }
};

TEST_F(EncryptedEnvelopeTest, OpensTheKnownAnswerEnvelope)
{
    const Json vector = loadVectors(QStringLiteral("service/vectors.json")).value("envelopes", Json::array()).at(0);
    clock().setWallTime(QDateTime::fromSecsSinceEpoch(vector["timestamp"].get<qint64>(), Qt::UTC));
    const Json envelope = parseJson(QByteArray::fromStdString(str(vector, "envelope_json"))).value();
    EXPECT_EQ(EncryptedHttp::openResponseEnvelope(envelope, hexBytes(vector["key_hex"])), text(vector["plaintext"]));
    EXPECT_EQ(QString::fromLatin1(EncryptedHttp::hmacKeyFor(hexBytes(vector["key_hex"]))), text(vector["hmac_key"]));
}

TEST_F(EncryptedEnvelopeTest, SealsTheBodyAsFiveFieldsWithASignatureOverThem)
{
    const Json body = Json { { "v", 2 }, { "a", "user.info" }, { "p", Json::object() }, { "s", "tok" }, { "t", now() } };
    const Json envelope = EncryptedHttp::buildRequestEnvelope(body, kKey);
    QStringList keys;
    for (auto it = envelope.begin(); it != envelope.end(); ++it)
        keys.append(toQString(it.key()));
    EXPECT_EQ(keys,
        (QStringList { QStringLiteral("encrypted_data"), QStringLiteral("iv"), QStringLiteral("tag"), QStringLiteral("timestamp"),
            QStringLiteral("signature") }));
    EXPECT_EQ(envelope["timestamp"].get<qint64>(), now());
    EXPECT_EQ(toQString(str(envelope, "signature")),
        signatureOf(
            kKey, toQString(str(envelope, "encrypted_data")), toQString(str(envelope, "iv")), toQString(str(envelope, "tag")), now()));
    const QByteArray nonce = QByteArray::fromBase64(QByteArray::fromStdString(str(envelope, "iv")));
    const QByteArray sealed = QByteArray::fromBase64(QByteArray::fromStdString(str(envelope, "encrypted_data")))
        + QByteArray::fromBase64(QByteArray::fromStdString(str(envelope, "tag")));
    EXPECT_EQ(Crypto::aes256GcmOpen(kKey, nonce, sealed).value_or(QByteArray()), compactJson(body));
    EXPECT_THROW(EncryptedHttp::buildRequestEnvelope(body, QByteArray(31, 'k')), ArgumentError);
}

TEST_F(EncryptedEnvelopeTest, EveryEnvelopeTakesAFreshNonce)
{
    QSet<std::string> nonces;
    for (int i = 0; i < 500; ++i)
        nonces.insert(str(EncryptedHttp::buildRequestEnvelope(Json { { "a", "x" } }, kKey), "iv"));
    EXPECT_EQ(nonces.size(), 500);
}

struct Refusal {
    const char* name;
    std::function<void(Json&, qint64 now)> change;
    std::optional<EncryptedHttpProblem> problem; // none: the reply opens
    bool timestampRejected;
    bool integrityFailure;
};

TEST_F(EncryptedEnvelopeTest, OpeningChecksInOrder)
{
    using P = EncryptedHttpProblem;
    const QByteArray plaintext = R"({"c":0,"m":"ok","d":{}})";
    const std::vector<Refusal> cases = {
        { "valid", [](Json&, qint64) {}, std::nullopt, false, false },
        { "no tag", [](Json& r, qint64) { r.erase("tag"); }, P::replyFieldsMissing, false, true },
        { "no timestamp", [](Json& r, qint64) { r.erase("timestamp"); }, P::replyFieldsMissing, false, true },
        { "timestamp text", [](Json& r, qint64 n) { r["timestamp"] = std::to_string(n); }, P::replyTimestampType, true, true },
        { "300 s old",
            [](Json& r, qint64 n) {
                r["timestamp"] = n - 300;
                resign(r);
            },
            std::nullopt, false, false },
        { "300 s ahead",
            [](Json& r, qint64 n) {
                r["timestamp"] = n + 300;
                resign(r);
            },
            std::nullopt, false, false },
        { "301 s old",
            [](Json& r, qint64 n) {
                r["timestamp"] = n - 301;
                resign(r);
            },
            P::replyExpired, true, false },
        { "301 s ahead",
            [](Json& r, qint64 n) {
                r["timestamp"] = n + 301;
                resign(r);
            },
            P::replyExpired, true, false },
        { "far future", [](Json& r, qint64) { r["timestamp"] = std::uint64_t(18446744073709551615u); }, P::replyExpired, true, false },
        { "fraction cut off", [](Json& r, qint64) { r["timestamp"] = r["timestamp"].get<double>() + 0.75; }, std::nullopt, false, false },
        { "iv not text", [](Json& r, qint64) { r["iv"] = 12; }, P::replyFieldsType, false, true },
        { "bad base64", [](Json& r, qint64) { r["encrypted_data"] = "!!!not base64!!!"; }, P::replyFieldsEncoding, false, true },
        { "short iv", [](Json& r, qint64) { r["iv"] = QByteArray(11, 'n').toBase64().toStdString(); }, P::replyIvLength, false, true },
        { "short tag", [](Json& r, qint64) { r["tag"] = QByteArray(15, 't').toBase64().toStdString(); }, P::replyTagLength, false, true },
        { "upper-case signature", [](Json& r, qint64) { r["signature"] = toQString(str(r, "signature")).toUpper().toStdString(); },
            std::nullopt, false, false },
        { "odd signature", [](Json& r, qint64) { r["signature"] = str(r, "signature").substr(1); }, P::replySignatureInvalid, false, true },
        { "signature missing", [](Json& r, qint64) { r.erase("signature"); }, P::replySignatureInvalid, false, true },
        { "signature of another body",
            [](Json& r, qint64) {
                std::string s = str(r, "signature");
                s[0] = s[0] == '0' ? '1' : '0';
                r["signature"] = s;
            },
            P::replySignatureInvalid, false, true },
        { "truncated ciphertext",
            [](Json& r, qint64) {
                const QByteArray c = QByteArray::fromBase64(QByteArray::fromStdString(str(r, "encrypted_data")));
                r["encrypted_data"] = c.left(c.size() / 2).toBase64().toStdString();
                resign(r);
            },
            P::replyDecryptionFailed, false, true },
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Json r = reply(plaintext, now());
        c.change(r, now());
        if (!c.problem) {
            EXPECT_EQ(EncryptedHttp::openResponseEnvelope(r, kKey), QString::fromUtf8(plaintext));
            continue;
        }
        try {
            EncryptedHttp::openResponseEnvelope(r, kKey);
            ADD_FAILURE() << "opened";
        } catch (const EncryptedHttpException& e) {
            EXPECT_EQ(e.problem(), *c.problem);
            EXPECT_TRUE(e.serviceMessage().isEmpty());
            EXPECT_EQ(e.serviceCode(), 500);
            EXPECT_EQ(e.timestampRejected(), c.timestampRejected);
            EXPECT_EQ(e.integrityFailure(), c.integrityFailure);
            EXPECT_FALSE(e.serverVerified());
        }
    }
}

TEST_F(EncryptedEnvelopeTest, PlaintextThatIsNotUtf8IsRefused)
{
    try {
        EncryptedHttp::openResponseEnvelope(reply(QByteArray("\xff\xfe{}", 4), now()), kKey);
        ADD_FAILURE() << "opened";
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.problem(), EncryptedHttpProblem::replyDecryptionFailed);
        EXPECT_EQ(e.message(), QStringLiteral("response decryption failed"));
    }
}

TEST(EncryptedHttpOuterCodes, EachCodeHasItsFailure)
{
    using P = EncryptedHttpProblem;
    struct Case {
        qint64 code;
        const char* message;
        EncryptedHttpProblem problem;
    };
    const Case cases[] = { { 1001, "invalid key: m", P::keyInvalid }, { 1002, "RSA key error: m", P::serviceStated },
        { 1003, "request already processed, do not submit again: m", P::alreadyProcessed },
        { 1004, "decryption failed: m", P::serviceDecryptionFailed }, { 2001, "Server connection failed: m", P::serviceStated },
        { 2002, "credentials refused: m", P::authenticationFailed }, { 2003, "too many requests: m", P::tooFrequent },
        { 3003, "Device not found: m", P::serviceStated }, { 4001, "Invalid parameters: m", P::serviceStated },
        { 4002, "Service disabled: m", P::serviceStated }, { 5001, "Key configuration error: m", P::serviceStated },
        { 1005, "m", P::serviceStated }, { 4242, "m", P::serviceStated } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        try {
            EncryptedHttp::raiseOuterError(c.code, Json { { "code", c.code }, { "message", "m" } });
        } catch (const EncryptedHttpException& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
            EXPECT_EQ(e.problem(), c.problem);
            // Only the problems the screens word keep the service's message apart.
            EXPECT_EQ(e.serviceMessage(), c.problem == P::serviceStated ? QString() : QStringLiteral("m"));
            EXPECT_EQ(e.serviceCode(), c.code);
            EXPECT_FALSE(e.serverVerified() || e.integrityFailure() || e.timestampRejected());
            EXPECT_EQ(QString::fromUtf8(e.what()),
                QStringLiteral("EncryptedHttpException(%1): %2").arg(c.code).arg(QString::fromUtf8(c.message)));
        }
    }
    EXPECT_THROW(EncryptedHttp::raiseOuterError(3001, Json { { "message", "full" } }), DeviceLimitReachedException);
    EXPECT_THROW(EncryptedHttp::raiseOuterError(3002, Json { { "message", "gone" } }), DeviceKickedException);
    try {
        EncryptedHttp::raiseOuterError(4001, Json { { "message", 7 } });
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid parameters: Unknown error"));
    }
}

} // namespace
