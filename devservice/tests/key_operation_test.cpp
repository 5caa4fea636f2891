// Key registration and refresh: delivery to the client's RSA key, replays, proofs, expiry.

#include <gtest/gtest.h>

#include "service_client.h"

namespace devservice::testing {
namespace {

// Registers and refreshes keys as a client would, opening the delivered secrets with RSA keys made
// in each test. postRegister sends the operation id and creation time as headers, apart from the
// timestamp in the body, so a test can replay one operation with a fresh timestamp. Delivered
// parts are put together as an IssuedKey, which then has to work on an encrypted query. The
// control port changes what is issued, moves the clock, and expires or revokes keys. Refusals are
// read from the JSON code, not from the HTTP status.
class KeyOperationTest : public DevServiceTest {
protected:
    // An empty deviceHeader means the client's own device id; another value makes the header
    // disagree with the body.
    Reply postRegister(const Json& body, const std::string& opId, int64_t created, const std::string& deviceHeader = "")
    {
        return client_->postText("/api/v3/client/key/register", body.dump(),
            { { "idempotency-key", opId }, { "x-client-operation-created-at", std::to_string(created) },
                { "X-Airport-ID", "AIRPORT_3B71E9D04A62" }, { "X-Device-ID", deviceHeader.empty() ? client_->deviceId() : deviceHeader } });
    }
};

TEST_F(KeyOperationTest, RegisterDeliversKeyAndCredentialToTheClientKey)
{
    RsaKeyPair rsa = makeRsaKey();
    Json body = client_->registerBody(rsa.spkiBase64);
    body["timestamp"] = client_->now();
    std::string op = newUuid();
    int64_t created = client_->now();
    Reply r = postRegister(body, op, created);
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.json["code"], 0) << r.body;
    const Json& d = r.json["data"];
    EXPECT_EQ(d["algorithm"], "AES-256-GCM");
    EXPECT_FALSE(d["key_id"].get<std::string>().empty());
    EXPECT_GT(d["expires_at"].get<int64_t>(), client_->now());
    auto key = oaepDecrypt(rsa.key.get(), *base64Decode(d["encrypted_key"].get<std::string>()));
    ASSERT_TRUE(key);
    // 32 bytes are the 256 bits that AES-256-GCM needs.
    EXPECT_EQ(key->size(), 32u);
    auto credential = oaepDecrypt(rsa.key.get(), *base64Decode(d["encrypted_refresh_credential"].get<std::string>()));
    ASSERT_TRUE(credential);
    // rfind with position 0 can match only at the start, so a result of 0 means that the
    // credential begins with the prefix.
    EXPECT_EQ(credential->rfind(kRefreshCredentialPrefix, 0), 0u);
    EXPECT_LE(credential->size(), 128u);

    // The same operation again, with a fresh timestamp, gets the same key.
    body["timestamp"] = client_->now();
    Reply again = postRegister(body, op, created);
    ASSERT_EQ(again.json["code"], 0);
    EXPECT_EQ(again.json["data"]["key_id"], d["key_id"]);
    // The decrypted keys are compared, not the encrypted texts: OAEP is randomised, so encrypting
    // one key twice gives different bytes.
    EXPECT_EQ(oaepDecrypt(rsa.key.get(), *base64Decode(again.json["data"]["encrypted_key"].get<std::string>())), key);

    // The delivered key opens the encrypted routes.
    IssuedKey issued { d["key_id"], *key, *credential, d["expires_at"] };
    EXPECT_EQ(client_->query("/api/v3/client/query", issued, client_->queryBody("service.health")).inner["c"], 0);
}

TEST_F(KeyOperationTest, IssuedRepliesCanBeBentForTheClientsRefusals)
{
    // One byte over the 128 that ordinary credentials keep to, so a client's length check can be
    // tried against it.
    std::string credential = std::string(kRefreshCredentialPrefix) + std::string(125, 'a'); // 129
    ASSERT_EQ(client_
                  ->control("POST", "/control/keys/issue",
                      { { "refresh_credential", credential }, { "aes_key_bytes", 16 },
                          { "data_members", { { "algorithm", "AES-128-GCM" }, { "expires_at", nullptr } } } })
                  .status,
        200);
    RsaKeyPair rsa = makeRsaKey();
    Json body = client_->registerBody(rsa.spkiBase64);
    body["timestamp"] = client_->now();
    Reply r = postRegister(body, newUuid(), client_->now());
    ASSERT_EQ(r.json["code"], 0) << r.body;
    // The overrides are independent: the key length, the algorithm name and the null expiry each
    // come from their own member of the rule, so a test could also make them disagree.
    const Json& d = r.json["data"];
    EXPECT_EQ(d["algorithm"], "AES-128-GCM");
    EXPECT_TRUE(d["expires_at"].is_null());
    // A failed decryption becomes an empty string, so the check fails on size 0 instead of reading
    // an empty optional.
    EXPECT_EQ(oaepDecrypt(rsa.key.get(), *base64Decode(d["encrypted_key"].get<std::string>())).value_or("").size(), 16u);
    EXPECT_EQ(oaepDecrypt(rsa.key.get(), *base64Decode(d["encrypted_refresh_credential"].get<std::string>())), credential);

    // Too long a credential is refused when the rule is posted, not later when a key is
    // registered.
    EXPECT_EQ(client_->control("POST", "/control/keys/issue", { { "refresh_credential", std::string(191, 'a') } }).status, 400);
    // {} restores ordinary keys.
    ASSERT_EQ(client_->control("POST", "/control/keys/issue", Json::object()).status, 200);
    IssuedKey normal = client_->registerKey();
    EXPECT_EQ(normal.aesKey.size(), 32u);
    EXPECT_LE(normal.refreshCredential.size(), 128u);
}

TEST_F(KeyOperationTest, RegisterRefusals)
{
    RsaKeyPair rsa = makeRsaKey();
    // Taken once, so the body timestamps and the creation time agree, and the reused operation
    // below differs from the first in its public key alone.
    int64_t now = client_->now();
    auto body = [&] {
        Json b = client_->registerBody(rsa.spkiBase64);
        b["timestamp"] = now;
        return b;
    };
    Json weak = body();
    {
        // A real key in a well-formed SPKI encoding, so its size is the only thing wrong with it.
        Pkey small(EVP_RSA_gen(1024));
        unsigned char* der = nullptr;
        // With der null, i2d_PUBKEY allocates the buffer and returns its length; the caller must
        // release it with OPENSSL_free.
        int len = i2d_PUBKEY(small.get(), &der);
        weak["public_key"] = base64Encode(std::string(reinterpret_cast<char*>(der), len));
        OPENSSL_free(der);
    }
    Json garbage = body();
    garbage["public_key"] = "bm90IGEga2V5";
    Json stale = body();
    stale["timestamp"] = now - 400;
    Json noPlatform = body();
    noPlatform.erase("platform");

    struct Case {
        const char* name;
        Json body;
        std::string device;
        int code;
    } cases[] = {
        { "1024-bit key", weak, "", 4007 },
        { "not an SPKI", garbage, "", 4007 },
        { "stale timestamp", stale, "", 4002 },
        { "header names another device", body(), "dev-other", 4003 },
        { "platform missing", noPlatform, "", 4001 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new operation id for each case keeps one refusal from being taken for a replay of
        // another.
        Reply r = postRegister(c.body, newUuid(), now, c.device);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json["code"], c.code) << r.body;
    }
    // No headers at all gets the same code as a missing body member.
    EXPECT_EQ(client_->postText("/api/v3/client/key/register", body().dump(), {}).json["code"], 4001);

    // An operation id reused for a different request is refused, never answered with its key.
    std::string op = newUuid();
    ASSERT_EQ(postRegister(body(), op, now).json["code"], 0);
    Json other = body();
    other["public_key"] = makeRsaKey().spkiBase64;
    // Same id and creation time as the accepted request, with only the public key changed.
    // Answering from the stored result would hand back a key encrypted for the first RSA key.
    EXPECT_EQ(postRegister(other, op, now).json["code"], 4090);
}

TEST_F(KeyOperationTest, RefreshRotatesWithAValidProof)
{
    IssuedKey current = client_->registerKey();
    // The new AES key is delivered to this RSA key, not to the one used at registration.
    RsaKeyPair next = makeRsaKey();
    std::string op = newUuid();
    int64_t created = client_->now();
    Reply r = client_->refresh(current, next.spkiBase64, op, created, client_->now());
    ASSERT_EQ(r.json["code"], 0) << r.body;
    const Json& d = r.json["data"];
    EXPECT_NE(d["key_id"], current.keyId);
    // A refresh issues no new credential, so the rotated key below carries on with the current
    // one.
    EXPECT_FALSE(d.contains("encrypted_refresh_credential"));
    auto aes = oaepDecrypt(next.key.get(), *base64Decode(d["encrypted_key"].get<std::string>()));
    ASSERT_TRUE(aes);
    ASSERT_EQ(aes->size(), 32u);
    IssuedKey rotated { d["key_id"], *aes, current.refreshCredential, d["expires_at"] };
    EXPECT_EQ(client_->query("/api/v3/client/query", rotated, client_->queryBody("service.health")).inner["c"], 0);

    // Replayed with a fresh timestamp and signature: the same rotation, not another one.
    Reply replay = client_->refresh(current, next.spkiBase64, op, created, client_->now() + 1);
    EXPECT_EQ(replay.json["code"], 0);
    EXPECT_EQ(replay.json["data"]["key_id"], d["key_id"]);

    // A new rotation from the replaced key is refused; the old key lapses after its grace.
    EXPECT_EQ(client_->refresh(current, makeRsaKey().spkiBase64, newUuid(), created, client_->now()).json["code"], 1001);
    // Moves the service's clock instead of waiting. This comes last, because the earlier steps
    // need the normal time.
    client_->control("POST", "/control/clock", { { "offset_seconds", 31 } });
    EXPECT_EQ(client_->query("/api/v3/client/query", current, client_->queryBody("service.health")).http.json["code"], 1001);
}

TEST_F(KeyOperationTest, RefreshRefusesBadProofAndAcceptsAnExpiredKey)
{
    IssuedKey current = client_->registerKey();
    RsaKeyPair next = makeRsaKey();
    // The trailing true spoils the proof. The last refresh in this test passes the same key and
    // public key without it and succeeds.
    EXPECT_EQ(client_->refresh(current, next.spkiBase64, newUuid(), client_->now(), client_->now(), true).json["code"], 1001);
    IssuedKey wrongKey = current;
    // The right length under a valid key id, so only the proof made with it can be wrong.
    wrongKey.aesKey = std::string(32, 'z');
    EXPECT_EQ(client_->refresh(wrongKey, next.spkiBase64, newUuid(), client_->now(), client_->now()).json["code"], 1001);
    IssuedKey unknown = current;
    unknown.keyId = "k_unknown";
    // A spoiled proof, a wrong key and an unknown key id all get 1001, so the reply doesn't tell a
    // caller which part failed.
    EXPECT_EQ(client_->refresh(unknown, next.spkiBase64, newUuid(), client_->now(), client_->now()).json["code"], 1001);

    // An expired key is exactly what a refresh is for.
    client_->control("POST", "/control/keys/expire", { { "key_id", current.keyId } });
    // An expired key gets 1005, apart from the 1001 of a replaced one, so the client can tell that
    // a refresh will help.
    EXPECT_EQ(client_->query("/api/v3/client/query", current, client_->queryBody("service.health")).http.json["code"], 1005);
    // Also shows that the refused attempts above rotated nothing: a replaced key would get 1001
    // here.
    EXPECT_EQ(client_->refresh(current, next.spkiBase64, newUuid(), client_->now(), client_->now()).json["code"], 0);
}

TEST_F(KeyOperationTest, RevokedKeyCannotBeRefreshed)
{
    IssuedKey current = client_->registerKey();
    // Revokes by device id, where expiry above goes by key id. Unlike an expired key, a revoked
    // one can't be refreshed even with a valid proof.
    client_->control("POST", "/control/keys/revoke", { { "device_id", client_->deviceId() } });
    EXPECT_EQ(client_->refresh(current, makeRsaKey().spkiBase64, newUuid(), client_->now(), client_->now()).json["code"], 1001);
}

TEST_F(KeyOperationTest, KeyLifetimeComesFromTheControlPort)
{
    // Must come before registerKey, as the test expects the lifetime to apply to the key issued
    // next.
    ASSERT_EQ(client_->control("POST", "/control/keys/lifetime", { { "seconds", 120 } }).status, 200);
    IssuedKey k = client_->registerKey();
    EXPECT_LE(k.expiresAt, client_->now() + 120);
    // The clock may move on between issue and check: a key issued at 1000 expires at 1120, and
    // passes as long as now is between 1000 and 1010.
    EXPECT_GE(k.expiresAt, client_->now() + 110);
    EXPECT_EQ(client_->control("POST", "/control/keys/lifetime", { { "seconds", 0 } }).status, 400);
}

} // namespace
} // namespace devservice::testing
