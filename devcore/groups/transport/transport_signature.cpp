/*
 * Checks a signed text by copying the key and signature from JSON arrays into fixed-length byte
 * buffers and handing them, with the payload's bytes, to OpenSSL. The order of checks decides the
 * result: a bad payload or key ends the request as malformed before the signature is looked at.
 */
#include "devcore/groups/transport/transport_signature.h"

#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "devcore/groups/json/json_checks.h"

namespace devcore {

namespace {

// Accepts only an array of exactly size integers from 0 to 255, so the narrowing cast below loses
// nothing; on false, out may be partly filled.
bool byteList(const Json& value, size_t size, std::vector<unsigned char>& out)
{
    if (!value.is_array() || value.size() != size)
        return false;
    out.clear();
    for (const auto& item : value) {
        if (!item.is_number_integer() || item.get<int64_t>() < 0 || item.get<int64_t>() > 255)
            return false;
        out.push_back(static_cast<unsigned char>(item.get<int64_t>()));
    }
    return true;
}

} // namespace

int32_t TransportSignature::verifyRequest(std::string_view requestText)
{
    Json request = parseJsonText(requestText);
    std::vector<unsigned char> key, signature;
    if (!request.is_object() || !request.value("payload", Json()).is_string() || !byteList(request.value("key", Json()), 32, key))
        return -1;
    // A signature of another length cannot be a valid Ed25519 signature.
    if (!byteList(request.value("signature", Json()), 64, signature)) {
        // An array of 63 bytes gives 0, while a missing or textual signature gives -1.
        const Json& sig = request.value("signature", Json());
        return sig.is_array() ? 0 : -1;
    }
    const std::string& payload = request["payload"].get_ref<const std::string&>();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pkey)
        return 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest stays null because Ed25519 does its own hashing, which is also why the one-shot
    // verify call is used.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return 0;
    int rc = EVP_DigestVerify(
        ctx.get(), signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    return rc == 1 ? 1 : 0;
}

} // namespace devcore
