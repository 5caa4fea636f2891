#include "service_client.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace devservice::testing {

RsaKeyPair makeRsaKey()
{
    RsaKeyPair pair;
    pair.key.reset(EVP_RSA_gen(2048));
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(pair.key.get(), &der);
    pair.spkiBase64 = base64Encode(std::string(reinterpret_cast<char*>(der), len));
    OPENSSL_free(der);
    return pair;
}

std::optional<std::string> oaepDecrypt(EVP_PKEY* key, const std::string& ciphertext)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::optional<std::string> out;
    size_t len = 0;
    auto in = reinterpret_cast<const unsigned char*>(ciphertext.data());
    if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1
        && EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1
        && EVP_PKEY_decrypt(ctx, nullptr, &len, in, ciphertext.size()) == 1) {
        std::string buf(len, '\0');
        if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(buf.data()), &len, in, ciphertext.size()) == 1) {
            buf.resize(len);
            out = buf;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

std::string newUuid()
{
    std::string b = randomBytes(16);
    b[6] = char((b[6] & 0x0F) | 0x40);
    b[8] = char((b[8] & 0x3F) | 0x80);
    std::string h = hexEncode(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

ServiceClient::ServiceClient(const DevService& service, std::string deviceId)
    : service_(service)
    , deviceId_(std::move(deviceId))
    , caFile_(service.caFile().string())
{
}

int64_t ServiceClient::now() const
{
    return service_.state().now();
}

namespace {
Reply toReply(const httplib::Result& r)
{
    Reply out;
    if (!r)
        return out;
    out.status = r->status;
    out.body = r->body;
    out.json = Json::parse(r->body, nullptr, false);
    return out;
}
} // namespace

Reply ServiceClient::get(const std::string& path, const httplib::Headers& headers)
{
    httplib::SSLClient c("127.0.0.1", service_.apiPort());
    c.set_ca_cert_path(caFile_.c_str());
    c.enable_server_certificate_verification(true);
    return toReply(c.Get(path.c_str(), headers));
}

Reply ServiceClient::postText(const std::string& path, const std::string& body, const httplib::Headers& headers)
{
    httplib::SSLClient c("127.0.0.1", service_.apiPort());
    c.set_ca_cert_path(caFile_.c_str());
    c.enable_server_certificate_verification(true);
    c.set_read_timeout(20, 0);
    return toReply(c.Post(path.c_str(), headers, body, "application/json"));
}

Reply ServiceClient::control(const std::string& method, const std::string& path, const Json& body)
{
    httplib::Client c("127.0.0.1", service_.controlPort());
    std::string text = body.dump();
    if (method == "GET")
        return toReply(c.Get(path.c_str()));
    if (method == "DELETE")
        return toReply(c.Delete(path.c_str()));
    return toReply(c.Post(path.c_str(), text, "application/json"));
}

Json ServiceClient::registerBody(const std::string& publicKey) const
{
    return Json { { "device_id", deviceId_ }, { "public_key", publicKey }, { "client_version", "1.2.40" }, { "platform", "windows" } };
}

IssuedKey ServiceClient::registerKey()
{
    RsaKeyPair rsa = makeRsaKey();
    Json body = registerBody(rsa.spkiBase64);
    body["timestamp"] = now();
    int64_t created = now();
    Reply r = postText("/api/v3/client/key/register", body.dump(),
        { { "idempotency-key", newUuid() }, { "x-client-operation-created-at", std::to_string(created) },
            { "X-Airport-ID", service_.state().airportId() }, { "X-Device-ID", deviceId_ } });
    IssuedKey k;
    EXPECT_EQ(r.status, 200);
    if (r.json.is_discarded() || r.json.value("code", -1) != 0) {
        ADD_FAILURE() << "register failed: " << r.body;
        return k;
    }
    const Json& d = r.json["data"];
    k.keyId = d["key_id"];
    k.expiresAt = d["expires_at"];
    k.aesKey = oaepDecrypt(rsa.key.get(), *base64Decode(d["encrypted_key"].get<std::string>())).value();
    k.refreshCredential = oaepDecrypt(rsa.key.get(), *base64Decode(d["encrypted_refresh_credential"].get<std::string>())).value();
    return k;
}

Reply ServiceClient::refresh(const IssuedKey& current, const std::string& publicKey, const std::string& opId, int64_t createdAt,
    int64_t timestamp, bool corruptProof)
{
    auto transcript
        = keyRefreshTranscript({ service_.state().airportId(), deviceId_, current.keyId, publicKey, opId, createdAt, timestamp });
    std::string proof = refreshProof(current.keyId, current.aesKey, transcript.value());
    if (corruptProof)
        proof[5] = proof[5] == 'a' ? 'b' : 'a';
    Json body = { { "device_id", deviceId_ }, { "public_key", publicKey }, { "current_key_id", current.keyId }, { "timestamp", timestamp },
        { "signature", proof } };
    return postText("/api/v3/client/key/refresh", body.dump(),
        { { "idempotency-key", opId }, { "x-client-operation-created-at", std::to_string(createdAt) },
            { "X-Airport-ID", service_.state().airportId() }, { "X-Device-ID", deviceId_ } });
}

Json ServiceClient::queryBody(const std::string& op, const Json& params) const
{
    return Json { { "v", 2 }, { "a", op }, { "p", params }, { "s", nullptr }, { "t", now() }, { "trace_id", "test-" + newUuid() } };
}

Json ServiceClient::seal(const IssuedKey& key, const Json& inner, int64_t timestamp) const
{
    return testSeal(key.aesKey, inner.dump(), randomBytes(12), timestamp);
}

SealedReply ServiceClient::sendSealed(const std::string& route, const IssuedKey& key, const Json& envelope, const httplib::Headers& extra)
{
    httplib::Headers h = { { "X-Device-ID", deviceId_ }, { "X-Key-ID", key.keyId }, { "X-Airport-ID", service_.state().airportId() } };
    for (const auto& kv : extra)
        h.insert(kv);
    SealedReply out;
    out.http = postText(route, envelope.dump(), h);
    out.inner = nullptr;
    if (out.http.status == 200 && out.http.json.is_object() && out.http.json.value("code", Json(-1)) == 0) {
        TestOpened opened = testOpen(key.aesKey, out.http.json, now());
        out.replyFault = opened.fault;
        if (opened.fault == TestOpenFault::none)
            out.inner = Json::parse(opened.plaintext, nullptr, false);
    }
    return out;
}

SealedReply ServiceClient::query(const std::string& route, const IssuedKey& key, const Json& inner, const httplib::Headers& extra)
{
    return sendSealed(route, key, seal(key, inner, now()), extra);
}

void DevServiceTest::SetUp()
{
    char tmpl[] = "/tmp/devservice-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    stateDir_ = tmpl;
    DevServiceOptions o;
    o.stateDir = stateDir_;
    service_ = std::make_unique<DevService>(o);
    service_->start();
    client_ = std::make_unique<ServiceClient>(*service_, "dev-test-device-01");
}

void DevServiceTest::TearDown()
{
    client_.reset();
    service_.reset();
    std::error_code ec;
    std::filesystem::remove_all(stateDir_, ec);
}

} // namespace devservice::testing
