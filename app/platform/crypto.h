#pragma once

// The application's one door to OpenSSL: AES-256-GCM, HMAC-SHA256, SHA-256,
// PBKDF2-HMAC-SHA256, secure random bytes and the RSA the key registration needs (key
// generation and OAEP decryption). Nothing else calls libcrypto for these, so a backend
// failure always surfaces as a CryptoError with a stable code.
//
// Threads: every function is reentrant and may run on a worker.

#include "app/runtime/app_error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

#include <cstddef>
#include <optional>

// A failure of the cryptographic backend or a call with impossible arguments (wrong key or
// nonce length). A tag mismatch is not an error: the open functions answer none for it.
class CryptoError : public AppError {
public:
    CryptoError(const QString& code, const QString& message)
        : AppError(code, message)
    {
    }
};

namespace Crypto {

inline constexpr int kAesKeyBytes = 32;
inline constexpr int kGcmNonceBytes = 12;
inline constexpr int kGcmTagBytes = 16;
inline constexpr int kSha256Bytes = 32;

// Loads the backend's configuration, algorithms and random generator ahead of their first
// use, so that cost can be paid on a worker while the caller goes on. Idempotent; any thread.
void warmUp();

// n bytes from the system's secure random generator. Throws CryptoError("crypto_random").
QByteArray randomBytes(int n);

QByteArray sha256(const QByteArray& data);

// Throws CryptoError("crypto_hmac") only if the backend fails.
QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);

// PBKDF2 with HMAC-SHA256. Slow by design: run it on a worker.
// Throws CryptoError("crypto_pbkdf2") for a non-positive round count or length, or a backend failure.
QByteArray pbkdf2HmacSha256(const QByteArray& password, const QByteArray& salt, int iterations, int length);

// AES-256-GCM with a 128-bit tag. Seal answers ciphertext followed by the tag.
// Throws CryptoError("crypto_key_length" / "crypto_nonce_length" / "crypto_aead").
QByteArray aes256GcmSeal(
    const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext, const QByteArray& associatedData = {});

// Opens ciphertext-followed-by-tag. None when the input is shorter than a tag or the tag
// does not match; throws CryptoError only for a bad key or nonce length or a backend failure.
std::optional<QByteArray> aes256GcmOpen(
    const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed, const QByteArray& associatedData = {});

// The same two, in the caller's buffer, for values of megabytes: seal turns plaintext into
// ciphertext followed by the tag; open turns ciphertext-and-tag into the plaintext and
// answers true, or wipes and empties the buffer and answers false when the tag does not match.
void aes256GcmSealInPlace(const QByteArray& key, const QByteArray& nonce, QByteArray& data);
bool aes256GcmOpenInPlace(const QByteArray& key, const QByteArray& nonce, QByteArray& data);

// Standard base64 (RFC 4648 alphabet, '=' padding only at the end, length a multiple of
// four) decoded; none for any other text. Fast enough for megabytes.
std::optional<QByteArray> decodeBase64(QStringView text);
// The same for a text held as its Latin-1 bytes, read in place.
std::optional<QByteArray> decodeBase64(QByteArrayView text);

// Equal length and equal bytes, in time that depends only on the length.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

// Overwrites the bytes with zeros (in a way the compiler keeps) and empties the array.
// A copy shared with another QByteArray is detached first, so only this holder's bytes go.
void wipe(QByteArray& bytes);
// The same for a buffer the caller owns.
void wipe(void* data, std::size_t size);

// Lowercase hex, as QByteArray::toHex gives, in a QString.
QString hex(const QByteArray& bytes);

// The numbers of an RSA key as unsigned big-endian bytes without leading zero bytes (zero is
// the single byte 0x00): modulus n, public exponent e, private exponent d, primes p and q.
struct RsaNumbers {
    QByteArray n;
    QByteArray e;
    QByteArray d;
    QByteArray p;
    QByteArray q;
};

// A fresh key pair of the given modulus size, every random bit from the system generator.
// Throws CryptoError("crypto_rsa").
RsaNumbers rsaGenerateKey(int bits, quint32 publicExponent);

// The public exponent belonging to d, p and q: the inverse of d modulo lcm(p-1, q-1), which
// is the same e whether d was reduced modulo (p-1)(q-1) or modulo the lcm. Throws
// CryptoError("crypto_rsa_key") when p*q differs from n or d has no inverse.
QByteArray rsaPublicExponent(const QByteArray& n, const QByteArray& d, const QByteArray& p, const QByteArray& q);

// RSAES-OAEP decryption of one block with SHA-256 as label hash and for MGF1, empty label.
// None when the block does not open under the key (wrong key, length or padding); throws
// CryptoError("crypto_rsa_key") for numbers that make no key.
std::optional<QByteArray> rsaOaepSha256Decrypt(const RsaNumbers& key, const QByteArray& block);

} // namespace Crypto
