// devservice against the independently computed wire-format vectors.

#include <fstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "devservice/wire_format.h"
#include "service_client.h"
#include "test_envelope.h"

namespace devservice {
namespace {

// Parsing runs with exceptions off, so an unreadable or broken file gives a discarded value
// instead of a throw. casesOf reports such a value as a failure because it is not an object.
Json loadVectors()
{
    std::ifstream in(std::string(VELMORA_VECTOR_DIR) + "/vectors.json");
    EXPECT_TRUE(in.good()) << "cannot read " << VELMORA_VECTOR_DIR << "/vectors.json";
    return Json::parse(in, nullptr, false);
}

// The list of cases under name, failing the test when it is missing or empty, so that a loop
// over it cannot pass by doing nothing.
Json casesOf(const Json& vectors, const char* name, size_t atLeast)
{
    // The order matters: contains must come before operator[], since looking up an absent key in a
    // const object is undefined.
    if (!vectors.is_object() || !vectors.contains(name) || !vectors[name].is_array() || vectors[name].size() < atLeast) {
        // ADD_FAILURE records the failure without leaving the function, so the empty array is what
        // ends the caller's loop.
        ADD_FAILURE() << "vectors.json has no list \"" << name << "\" of at least " << atLeast << " cases";
        return Json::array();
    }
    return vectors[name];
}

// value() throws when the hex text cannot be decoded, so a damaged vector stops the test instead
// of supplying wrong bytes.
std::string unhex(const Json& v)
{
    return hexDecode(v.get<std::string>()).value();
}

// Checks the derived HMAC key, the whole envelope and the signature on its own, so a mismatch
// points to the step that differs. The signature is computed from the vector's fields, not from
// the envelope sealed here.
TEST(WireVectors, EnvelopesSealByteExactAndOpen)
{
    for (const Json& c : casesOf(loadVectors(), "envelopes", 2)) {
        SCOPED_TRACE(c["name"].get<std::string>());
        std::string key = unhex(c["key_hex"]);
        int64_t ts = c["timestamp"];
        EXPECT_EQ(envelopeHmacKey(key), c["hmac_key"].get<std::string>());
        // The nonce comes from the vector, because the ciphertext can be repeated only with the
        // same nonce.
        Json env = sealEnvelope(key, c["plaintext"].get<std::string>(), unhex(c["nonce_hex"]), ts);
        // Comparing the dumped text also pins member order and number format, not just the values.
        EXPECT_EQ(env.dump(), c["envelope_json"].get<std::string>());
        EXPECT_EQ(
            envelopeSignature(key, c["encrypted_data"].get<std::string>(), c["iv"].get<std::string>(), c["tag"].get<std::string>(), ts),
            c["signature"].get<std::string>());

        // Using ts as the current time keeps freshness out of this check.
        OpenedEnvelope opened = openEnvelope(key, Json::parse(c["envelope_json"].get<std::string>()), ts);
        ASSERT_EQ(opened.fault, EnvelopeFault::none) << opened.detail;
        EXPECT_EQ(opened.plaintext, c["plaintext"].get<std::string>());
    }
}

// The tests' own envelope code meets the same vectors, and each side opens what the other
// sealed: a fault shared by devservice and its tests cannot pass both checks.
TEST(WireVectors, TestEnvelopeCodeMeetsTheVectorsAndDevserviceReplies)
{
    for (const Json& c : casesOf(loadVectors(), "envelopes", 2)) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const std::string key = unhex(c["key_hex"]);
        const int64_t ts = c["timestamp"];
        EXPECT_EQ(testing::testSeal(key, c["plaintext"], unhex(c["nonce_hex"]), ts).dump(), c["envelope_json"].get<std::string>());
        const testing::TestOpened opened = testing::testOpen(key, Json::parse(c["envelope_json"].get<std::string>()), ts);
        ASSERT_EQ(opened.fault, testing::TestOpenFault::none);
        EXPECT_EQ(opened.plaintext, c["plaintext"].get<std::string>());
        // A fresh nonce: what the service seals for a reply opens with the tests' code.
        const Json reply = sealEnvelope(key, "{\"c\":0}", randomBytes(12), ts);
        const testing::TestOpened back = testing::testOpen(key, reply, ts);
        ASSERT_EQ(back.fault, testing::TestOpenFault::none);
        EXPECT_EQ(back.plaintext, "{\"c\":0}");
    }
}

// Each case starts from one good envelope and alters a field, the clock or the key, then expects
// the fault that openEnvelope gives for it.
TEST(WireVectors, EnvelopeOpeningRefusals)
{
    const Json all = casesOf(loadVectors(), "envelopes", 1);
    // casesOf only records a failure, so the test has to stop here before all[0] indexes an empty
    // array.
    ASSERT_FALSE(all.empty());
    const Json c = all[0];
    std::string key = unhex(c["key_hex"]);
    int64_t ts = c["timestamp"];
    const Json good = Json::parse(c["envelope_json"].get<std::string>());
    // Works on a copy, so the changes do not add up. The signature is not computed again.
    auto with = [&](const char* k, Json value) {
        Json e = good;
        e[k] = value;
        return e;
    };
    std::string upper = c["signature"];
    for (char& ch : upper)
        ch = std::toupper(ch);
    std::string odd = c["signature"].get<std::string>().substr(1);
    std::string tag = c["tag"];
    // Puts a different but valid Base64 letter first, so the tag still decodes and it is the
    // signature that no longer fits.
    tag[0] = tag[0] == 'A' ? 'B' : 'A';
    Json noIv = good;
    noIv.erase("iv");

    // The freshness window includes both ends: 300 s either way passes, 301 s is stale. The
    // changed tag expects badSignature and not undecryptable, because the signature covers the tag
    // and is checked before decryption.
    struct Case {
        const char* name;
        Json env;
        int64_t now;
        EnvelopeFault want;
    } cases[] = {
        { "upper-case signature", with("signature", upper), ts, EnvelopeFault::none },
        { "exactly 300 s old", good, ts + 300, EnvelopeFault::none },
        { "300 s ahead", good, ts - 300, EnvelopeFault::none },
        { "301 s old", good, ts + 301, EnvelopeFault::stale },
        { "odd-length signature", with("signature", odd), ts, EnvelopeFault::badSignature },
        { "empty signature", with("signature", ""), ts, EnvelopeFault::badSignature },
        { "changed tag", with("tag", tag), ts, EnvelopeFault::badSignature },
        { "missing iv", noIv, ts, EnvelopeFault::malformed },
        { "fractional timestamp", with("timestamp", 1.5), ts, EnvelopeFault::malformed },
        { "numeric iv", with("iv", 12), ts, EnvelopeFault::malformed },
        { "wrong key", good, ts, EnvelopeFault::badSignature },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The table has no column for the key, so this case is found by its name. If it is renamed
        // there, rename it here too, or it runs with the right key and opens.
        std::string useKey = std::string(k.name) == "wrong key" ? std::string(32, 'x') : key;
        EXPECT_EQ(openEnvelope(useKey, k.env, k.now).fault, k.want);
    }

    // A correctly signed envelope whose ciphertext does not authenticate.
    std::string ct = *base64Decode(c["encrypted_data"].get<std::string>());
    ct[0] ^= 1;
    Json forged = good;
    forged["encrypted_data"] = base64Encode(ct);
    // Signing again over the changed ciphertext is what lets the envelope reach decryption. With
    // the old signature the fault would be badSignature.
    forged["signature"]
        = envelopeSignature(key, forged["encrypted_data"].get<std::string>(), c["iv"].get<std::string>(), c["tag"].get<std::string>(), ts);
    EXPECT_EQ(openEnvelope(key, forged, ts).fault, EnvelopeFault::undecryptable);
}

// The transcript is compared before the proof made from it, so a wrong field layout can be told
// apart from a wrong proof.
TEST(WireVectors, RefreshTranscriptAndProof)
{
    Json v = loadVectors();
    EXPECT_EQ(v["constants"]["refresh_transcript_label"].get<std::string>(), kRefreshTranscriptLabel);
    EXPECT_EQ(v["constants"]["refresh_credential_prefix"].get<std::string>(), kRefreshCredentialPrefix);
    for (const Json& c : casesOf(v, "refresh_transcripts", 1)) {
        SCOPED_TRACE(c["name"].get<std::string>());
        // Filled by position: swapping two of the strings would still compile and yield a
        // different transcript.
        RefreshTranscriptFields f { c["airport_id"], c["device_id"], c["current_key_id"], c["public_key"], c["operation_id"],
            c["operation_created_at"], c["timestamp"] };
        auto t = keyRefreshTranscript(f);
        // Must stop here on failure, since *t is undefined for an empty optional.
        ASSERT_TRUE(t);
        EXPECT_EQ(hexEncode(*t), c["transcript_hex"].get<std::string>());
        EXPECT_EQ(refreshProof(f.currentKeyId, unhex(c["aes_key_hex"]), *t), c["signature"].get<std::string>());
    }
}

TEST(WireVectors, RefreshTranscriptRefusesBadFields)
{
    RefreshTranscriptFields ok { "AIRPORT_3B71E9D04A62", "dev-1", "k_1", "MIIB", "3f2b8c1e-9d4a-4e6f-a1b2-c3d4e5f60718", 1, 2 };
    // The unchanged fields must be accepted first. Only then does a refusal below come from the
    // one field that its case changes.
    ASSERT_TRUE(keyRefreshTranscript(ok));
    struct Case {
        const char* name;
        std::function<void(RefreshTranscriptFields&)> change;
    } cases[] = {
        { "airport of 129 bytes", [](auto& f) { f.airportId = std::string(129, 'A'); } },
        { "device with trailing blank", [](auto& f) { f.deviceId = "dev-1 "; } },
        { "device with a control character",
            [](auto& f) {
                // The literal is split because \x takes in all hex digits that follow: written as
                // one piece, the final 1 would become part of the escape.
                f.deviceId = "dev\x01"
                             "1";
            } },
        { "upper-case operation id", [](auto& f) { f.operationId = "3F2B8C1E-9D4A-4E6F-A1B2-C3D4E5F60718"; } },
        { "empty public key", [](auto& f) { f.publicKey.clear(); } },
        { "zero creation time", [](auto& f) { f.operationCreatedAt = 0; } },
        { "zero timestamp", [](auto& f) { f.timestamp = 0; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so that one bad field cannot hide behind another.
        RefreshTranscriptFields f = ok;
        c.change(f);
        EXPECT_FALSE(keyRefreshTranscript(f));
    }
}

// The canonical text is compared before its hash, because a differing hash alone would not show
// which characters are wrong.
TEST(WireVectors, RequestFingerprintIsCanonical)
{
    Json fp = loadVectors()["request_fingerprint"];
    Json body = Json::parse(fp["body"].dump());
    EXPECT_EQ(canonicalJsonText(body), fp["canonical"].get<std::string>());
    EXPECT_EQ(hexEncode(sha256(canonicalJsonText(body))), fp["sha256"].get<std::string>());
}

TEST(WireVectors, TransportSignatureMatches)
{
    Json t = loadVectors()["transport_signature"];
    std::string seed = unhex(t["seed_hex"]);
    // An Ed25519 private key in raw form is its 32-byte seed, and the public key follows from it.
    // Signing is deterministic, so the signature can be compared with a fixed value.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32));
    ASSERT_TRUE(key);
    EXPECT_EQ(base64Encode(ed25519PublicRaw(key.get())), t["public_key"].get<std::string>());
    EXPECT_EQ(base64Encode(ed25519Sign(key.get(), t["payload"].get<std::string>())), t["signature"].get<std::string>());
}

// OAEP adds random bytes, so two ciphertexts of one plaintext differ and cannot be compared. Both
// directions are therefore checked by decrypting with the private key from the vectors.
TEST(WireVectors, OaepMatchesAcrossImplementations)
{
    Json o = loadVectors()["oaep"];
    std::string pemPath = std::string(VELMORA_VECTOR_DIR) + "/" + o["private_key_file"].get<std::string>();
    FILE* f = fopen(pemPath.c_str(), "r");
    ASSERT_NE(f, nullptr);
    Pkey priv(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    // Closed before the next assertion, which returns from the test when the key did not load.
    fclose(f);
    ASSERT_TRUE(priv);
    std::string plaintext = unhex(o["plaintext_hex"]);
    // The test's decryption parameters agree with the independent encryption...
    EXPECT_EQ(testing::oaepDecrypt(priv.get(), *base64Decode(o["ciphertext_b64"].get<std::string>())), plaintext);
    // ...and devservice's encryption to the published SPKI opens with them.
    Pkey pub = parseRsaSpki(*base64Decode(o["public_key_spki_b64"].get<std::string>()));
    ASSERT_TRUE(pub);
    EXPECT_EQ(testing::oaepDecrypt(priv.get(), rsaOaepEncrypt(pub.get(), plaintext)), plaintext);
}

} // namespace
} // namespace devservice
