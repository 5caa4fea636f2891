#pragma once

// The service's side of the symmetric and asymmetric primitives, on OpenSSL.
// Every function here is stateless and safe to call from any server thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace devservice {

using Bytes = std::string; // raw bytes; std::string keeps the code short

struct CryptoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Bytes randomBytes(size_t n);
std::string base64Encode(std::string_view bytes);
std::optional<Bytes> base64Decode(std::string_view text); // standard alphabet, padding required
std::string base64UrlEncode(std::string_view bytes); // no padding
std::string hexEncode(std::string_view bytes); // lower case
std::optional<Bytes> hexDecode(std::string_view text); // either case, even length

Bytes sha256(std::string_view data);
Bytes hmacSha256(std::string_view key, std::string_view data);
bool constantTimeEquals(std::string_view a, std::string_view b);

struct GcmSealed {
    Bytes ciphertext;
    Bytes tag; // 16 bytes
};
GcmSealed aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext);
std::optional<Bytes> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view ciphertext, std::string_view tag);

// RSA public key from a DER SubjectPublicKeyInfo; nullptr when it is not an RSA key.
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
Pkey parseRsaSpki(std::string_view der);
int rsaBits(EVP_PKEY* key);
// RSAES-OAEP with SHA-256 for the label hash and MGF1, empty label.
Bytes rsaOaepEncrypt(EVP_PKEY* publicKey, std::string_view plaintext);

// Ed25519: the transport document's signature scheme.
Pkey ed25519Generate();
Bytes ed25519PublicRaw(EVP_PKEY* key);
Bytes ed25519Sign(EVP_PKEY* key, std::string_view message);

} // namespace devservice
