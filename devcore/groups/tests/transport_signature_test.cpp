#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "devcore/groups/json/json_checks.h"
#include "devcore/groups/transport/transport_signature.h"

using devcore::Json;
using devcore::TransportSignature;

namespace {

struct SignedPayload {
    std::vector<unsigned char> key;
    std::vector<unsigned char> signature;
};

SignedPayload signWithFreshKey(const std::string& payload)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen_init(kctx.get());
    EVP_PKEY_keygen(kctx.get(), &raw);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
    SignedPayload out;
    size_t keyLength = 32;
    out.key.resize(keyLength);
    EVP_PKEY_get_raw_public_key(pkey.get(), out.key.data(), &keyLength);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get());
    size_t sigLength = 64;
    out.signature.resize(sigLength);
    EVP_DigestSign(md.get(), out.signature.data(), &sigLength, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    return out;
}

std::string request(const std::vector<unsigned char>& key, const std::string& payload, const std::vector<unsigned char>& sig)
{
    return Json { { "key", key }, { "payload", payload }, { "signature", sig } }.dump();
}

TEST(TransportSignature, ARealSignatureIsAcceptedAndAnyFlippedByteRefused)
{
    const std::string payload
        = R"({"schema":"api-transport@1","scope":"AIRPORT_3B71E9D04A62","revision":3,"origins":["https://127.0.0.1:8443"]})";
    SignedPayload s = signWithFreshKey(payload);
    EXPECT_EQ(TransportSignature::verifyRequest(request(s.key, payload, s.signature)), 1);

    auto flippedSig = s.signature;
    flippedSig[17] ^= 0x01;
    EXPECT_EQ(TransportSignature::verifyRequest(request(s.key, payload, flippedSig)), 0);
    auto flippedKey = s.key;
    flippedKey[0] ^= 0x80;
    EXPECT_EQ(TransportSignature::verifyRequest(request(flippedKey, payload, s.signature)), 0);
    std::string flippedPayload = payload;
    flippedPayload[30] ^= 0x01;
    EXPECT_EQ(TransportSignature::verifyRequest(request(s.key, flippedPayload, s.signature)), 0);
    SignedPayload other = signWithFreshKey(payload);
    EXPECT_EQ(TransportSignature::verifyRequest(request(other.key, payload, s.signature)), 0);
}

TEST(TransportSignature, MalformedRequestsAreNotValid)
{
    SignedPayload s = signWithFreshKey("p");
    std::vector<unsigned char> shortKey(31, 1);
    std::vector<unsigned char> shortSig(s.signature.begin(), s.signature.end() - 1);
    EXPECT_EQ(TransportSignature::verifyRequest(request(s.key, "p", shortSig)), 0);
    EXPECT_EQ(TransportSignature::verifyRequest(request(shortKey, "p", s.signature)), -1);
    EXPECT_EQ(TransportSignature::verifyRequest("{}"), -1);
    EXPECT_EQ(TransportSignature::verifyRequest("not json"), -1);
    Json withNumberPayload = Json::parse(request(s.key, "p", s.signature));
    withNumberPayload["payload"] = 5;
    EXPECT_EQ(TransportSignature::verifyRequest(withNumberPayload.dump()), -1);
}

} // namespace
