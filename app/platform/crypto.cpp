/*
 * Provides hashing, HMAC, AES-256-GCM, random bytes, strict base64 decoding and RSA on top of
 * OpenSSL 3, with PBKDF2 running in Nettle. Failures split two ways: library errors, bad arguments
 * and inconsistent RSA numbers throw CryptoError, while input that does not authenticate, decrypt
 * or decode gives nullopt or false. The GCM functions share one path, in which a context takes key
 * and nonce, then associated data, then the text, then the tag, and that order must hold. RSA
 * numbers enter and leave as unsigned big-endian bytes and are OpenSSL objects only within a call.
 */
#include "app/platform/crypto.h"

#include <nettle/pbkdf2.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

namespace {

// ERR_get_error() takes the oldest entry of the thread's error queue, and the rest is dropped so
// that a later failure does not report leftovers of this one.
QString lastOpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("unknown OpenSSL error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// Call it directly after the failing OpenSSL call: the message is read from the error queue, which
// another call may change.
[[noreturn]] void fail(const char* code, const QString& what)
{
    throw CryptoError(QString::fromLatin1(code), what + QStringLiteral(": ") + lastOpenSslError());
}

// Fetched once and kept: the legacy EVP_sha256()/EVP_aes_256_gcm() handles look the
// algorithm up in the provider store on every use. The legacy handle stays the fallback.
const EVP_MD* sha256Md()
{
    // A local static is initialised once even with several threads, and the fetched object is
    // never freed, so callers may keep the pointer without owning it.
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

const EVP_CIPHER* aes256Gcm()
{
    static const EVP_CIPHER* const cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        return fetched ? fetched : EVP_aes_256_gcm();
    }();
    return cipher;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Has to run before gcmContext(): the init calls take bare pointers without lengths, so a short
// key or nonce would be read past its end.
void checkKeyAndNonce(const QByteArray& key, const QByteArray& nonce)
{
    if (key.size() != Crypto::kAesKeyBytes)
        throw CryptoError(QStringLiteral("crypto_key_length"), QStringLiteral("AES-256 needs a 32-byte key, got %1").arg(key.size()));
    if (nonce.size() != Crypto::kGcmNonceBytes)
        throw CryptoError(QStringLiteral("crypto_nonce_length"), QStringLiteral("GCM needs a 12-byte nonce, got %1").arg(nonce.size()));
}

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

// Chosen for a non-const array. data() detaches, so writing through the pointer leaves other
// QByteArrays that shared the buffer unchanged; a later resize may make the pointer invalid.
unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

CipherCtx gcmContext(const QByteArray& key, const QByteArray& nonce, bool encrypt)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        fail("crypto_aead", QStringLiteral("cipher context"));
    // No nonce length is set, because 12 bytes is OpenSSL's default for GCM; another nonce size
    // would need a control call before the nonce is given.
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), aes256Gcm(), nullptr, bytes(key), bytes(nonce))
                           : EVP_DecryptInit_ex(ctx.get(), aes256Gcm(), nullptr, bytes(key), bytes(nonce));
    if (ok != 1)
        fail("crypto_aead", QStringLiteral("GCM init"));
    return ctx;
}

// Encrypts length bytes from in to out and writes the tag after them; returns the bytes
// written with the tag. GCM is a stream mode: out may be in, each block written over the one
// it reads.
int gcmSeal(EVP_CIPHER_CTX* ctx, const unsigned char* in, int length, unsigned char* out)
{
    // out needs room for length + kGcmTagBytes. An empty text skips the update and yields the tag
    // alone.
    int written = 0;
    int step = 0;
    if (length > 0) {
        if (EVP_EncryptUpdate(ctx, out, &step, in, length) != 1)
            fail("crypto_aead", QStringLiteral("GCM encrypt"));
        written = step;
    }
    // The tag exists only after the final step, so it cannot be fetched earlier. GCM has no
    // padding, and the final step adds no bytes of its own.
    if (EVP_EncryptFinal_ex(ctx, out + written, &step) != 1)
        fail("crypto_aead", QStringLiteral("GCM final"));
    written += step;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, Crypto::kGcmTagBytes, out + written) != 1)
        fail("crypto_aead", QStringLiteral("GCM tag"));
    return written + Crypto::kGcmTagBytes;
}

// Decrypts length bytes from in to out (out may be in) against tag: the plaintext's length,
// or none when the tag does not match and out holds unauthenticated bytes.
std::optional<int> gcmOpen(EVP_CIPHER_CTX* ctx, const unsigned char* in, int length, unsigned char* out, QByteArray tag)
{
    int written = 0;
    int step = 0;
    if (length > 0) {
        if (EVP_DecryptUpdate(ctx, out, &step, in, length) != 1)
            fail("crypto_aead", QStringLiteral("GCM decrypt"));
        written = step;
    }
    // The expected tag has to be in place before the final step, which does the comparison. The
    // parameter is taken by value because the control call wants a non-const pointer.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, Crypto::kGcmTagBytes, tag.data()) != 1)
        fail("crypto_aead", QStringLiteral("GCM set tag"));
    // A mismatch is an ordinary result and not a library failure, so it is returned instead of
    // thrown, and its queue entry is removed lest a later fail() report it.
    if (EVP_DecryptFinal_ex(ctx, out + written, &step) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return written + step;
}

// Every number of an RSA key is secret but n and e: all are cleared when freed.
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamsFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

Bn newBn()
{
    Bn bn(BN_new());
    if (!bn)
        fail("crypto_rsa", QStringLiteral("BN_new"));
    return bn;
}

// Reads an unsigned big-endian number: leading zero bytes do not matter, and an empty array gives
// zero.
Bn toBn(const QByteArray& magnitude)
{
    Bn bn(BN_bin2bn(bytes(magnitude), magnitude.size(), nullptr));
    if (!bn)
        fail("crypto_rsa", QStringLiteral("BN_bin2bn"));
    return bn;
}

QByteArray fromBn(const BIGNUM* bn)
{
    // BN_num_bytes() is 0 for zero, which would give an empty array, so zero is written as one
    // null byte. Other values take the fewest bytes: 65537 becomes 01 00 01.
    if (BN_is_zero(bn))
        return QByteArray(1, '\0');
    QByteArray out(BN_num_bytes(bn), Qt::Uninitialized);
    BN_bn2bin(bn, bytes(out));
    return out;
}

QByteArray keyParam(const EVP_PKEY* key, const char* name)
{
    // A null pointer makes OpenSSL allocate the number, which then belongs to the caller; owned
    // clears and frees it, also if fromBn() throws.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        fail("crypto_rsa", QStringLiteral("RSA parameter"));
    Bn owned(raw);
    return fromBn(owned.get());
}

// For numbers that do not fit together. The message already names the cause, so the queue is
// emptied instead of being appended as fail() does.
[[noreturn]] void badKey(const QString& what)
{
    ERR_clear_error();
    throw CryptoError(QStringLiteral("crypto_rsa_key"), what);
}

// lcm(p-1, q-1) after checking p*q == n.
Bn carmichael(const BIGNUM* n, const BIGNUM* p, const BIGNUM* q, BN_CTX* ctx)
{
    Bn product = newBn();
    if (BN_mul(product.get(), p, q, ctx) != 1)
        fail("crypto_rsa", QStringLiteral("BN_mul"));
    // The zero test is needed because a zero modulus with a zero factor would pass the comparison.
    if (BN_cmp(product.get(), n) != 0 || BN_is_zero(n))
        badKey(QStringLiteral("the primes do not multiply to the modulus"));
    Bn p1 = newBn();
    Bn q1 = newBn();
    Bn phi = newBn();
    Bn gcd = newBn();
    Bn lambda = newBn();
    Bn rem = newBn();
    // The least common multiple is the product divided by the greatest common divisor: for n = 33,
    // p = 11, q = 3, phi is 10 * 2 = 20, gcd is 2 and lambda is 10.
    if (!BN_sub(p1.get(), p, BN_value_one()) || !BN_sub(q1.get(), q, BN_value_one()) || !BN_mul(phi.get(), p1.get(), q1.get(), ctx)
        || !BN_gcd(gcd.get(), p1.get(), q1.get(), ctx))
        fail("crypto_rsa", QStringLiteral("RSA totient"));
    // gcd(0, 0) is 0, the case p = q = 1, and the division below would fail on it.
    if (BN_is_zero(gcd.get()))
        badKey(QStringLiteral("a prime is one"));
    if (!BN_div(lambda.get(), rem.get(), phi.get(), gcd.get(), ctx))
        fail("crypto_rsa", QStringLiteral("RSA totient"));
    return lambda;
}

} // namespace

namespace Crypto {

// Pays one-time set-up costs ahead of the first real use. Calling it is optional, since sha256Md()
// and aes256Gcm() also fill their statics on demand.
void warmUp()
{
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    sha256Md();
    aes256Gcm();
    EVP_KDF_free(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
    RAND_status(); // seeds the random generator
}

QByteArray randomBytes(int n)
{
    if (n < 0)
        throw CryptoError(QStringLiteral("crypto_random"), QStringLiteral("negative byte count"));
    // The buffer starts uninitialised, which is why a failed RAND_bytes() must throw: its contents
    // never reach the caller as random data. A count of 0 returns an empty array without asking
    // the generator.
    QByteArray out(n, Qt::Uninitialized);
    if (n > 0 && RAND_bytes(bytes(out), n) != 1)
        fail("crypto_random", QStringLiteral("RAND_bytes"));
    return out;
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray out(kSha256Bytes, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), bytes(out), &length, sha256Md(), nullptr) != 1)
        fail("crypto_digest", QStringLiteral("SHA-256"));
    return out;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data)
{
    QByteArray out(kSha256Bytes, Qt::Uninitialized);
    unsigned int length = 0;
    // HMAC() wants a non-null key pointer even for an empty key.
    static const unsigned char empty = 0;
    const unsigned char* keyBytes = key.isEmpty() ? &empty : bytes(key);
    if (!HMAC(sha256Md(), keyBytes, key.size(), bytes(data), size_t(data.size()), bytes(out), &length))
        fail("crypto_hmac", QStringLiteral("HMAC-SHA256"));
    return out;
}

QByteArray pbkdf2HmacSha256(const QByteArray& password, const QByteArray& salt, int iterations, int length)
{
    // The casts below would turn a negative count into a huge unsigned one, so it has to be
    // stopped here.
    if (iterations <= 0 || length <= 0)
        throw CryptoError(QStringLiteral("crypto_pbkdf2"), QStringLiteral("PBKDF2 needs positive rounds and length"));
    // Nettle's rounds are a third of the time of OpenSSL 3's, whose every HMAC step goes
    // through the provider layer; the warm start waits for 100,000 of them.
    QByteArray out(length, Qt::Uninitialized);
    pbkdf2_hmac_sha256(
        size_t(password.size()), bytes(password), unsigned(iterations), size_t(salt.size()), bytes(salt), size_t(length), bytes(out));
    return out;
}

// Returns the ciphertext followed by the tag, the layout aes256GcmOpen() expects. The caller must
// use a fresh nonce for each message under one key, as GCM loses both secrecy and authenticity
// when one repeats.
QByteArray aes256GcmSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext, const QByteArray& associatedData)
{
    checkKeyAndNonce(key, nonce);
    CipherCtx ctx = gcmContext(key, nonce, true);
    int length = 0;
    // A null output pointer marks the input as associated data: it is covered by the tag but not
    // encrypted, and must be fed before the text.
    if (!associatedData.isEmpty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(associatedData), associatedData.size()) != 1)
        fail("crypto_aead", QStringLiteral("GCM associated data"));
    QByteArray out(plaintext.size() + kGcmTagBytes, Qt::Uninitialized);
    out.truncate(gcmSeal(ctx.get(), bytes(plaintext), int(plaintext.size()), bytes(out)));
    return out;
}

std::optional<QByteArray> aes256GcmOpen(
    const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed, const QByteArray& associatedData)
{
    checkKeyAndNonce(key, nonce);
    // Too short to hold a tag counts as failed authentication. A wrong key or nonce length throws
    // even then, because it is checked first.
    if (sealed.size() < kGcmTagBytes)
        return std::nullopt;
    const int cipherLength = int(sealed.size() - kGcmTagBytes);
    CipherCtx ctx = gcmContext(key, nonce, false);
    int length = 0;
    if (!associatedData.isEmpty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(associatedData), associatedData.size()) != 1)
        fail("crypto_aead", QStringLiteral("GCM associated data"));
    QByteArray out(cipherLength, Qt::Uninitialized);
    const std::optional<int> written = gcmOpen(ctx.get(), bytes(sealed), cipherLength, bytes(out), sealed.right(kGcmTagBytes));
    if (!written) {
        // GCM decrypts before it can check the tag, so the buffer already holds output that must
        // not be used.
        wipe(out); // unauthenticated plaintext
        return std::nullopt;
    }
    out.truncate(*written);
    return out;
}

void aes256GcmSealInPlace(const QByteArray& key, const QByteArray& nonce, QByteArray& data)
{
    checkKeyAndNonce(key, nonce);
    CipherCtx ctx = gcmContext(key, nonce, true);
    const int plainLength = int(data.size());
    // The array grows before pointers into it are taken, because resizing can move the buffer. No
    // associated data is used, so aes256GcmOpen() reads the result when given none.
    data.resize(plainLength + kGcmTagBytes);
    data.truncate(gcmSeal(ctx.get(), bytes(data), plainLength, bytes(data)));
}

bool aes256GcmOpenInPlace(const QByteArray& key, const QByteArray& nonce, QByteArray& data)
{
    checkKeyAndNonce(key, nonce);
    if (data.size() < kGcmTagBytes) {
        // Failed authentication leaves data empty here and below. A sealed empty text also opens
        // to empty data, so only the return value tells the two apart.
        data.clear();
        return false;
    }
    const int cipherLength = int(data.size() - kGcmTagBytes);
    CipherCtx ctx = gcmContext(key, nonce, false);
    // The tag lies after the first cipherLength bytes, so decrypting over the ciphertext does not
    // touch it.
    const std::optional<int> written = gcmOpen(ctx.get(), bytes(data), cipherLength, bytes(data), data.right(kGcmTagBytes));
    if (!written) {
        wipe(data); // unauthenticated plaintext
        return false;
    }
    data.truncate(*written);
    return true;
}

namespace {

// Keeps all 16 bits, so the alphabet test sees a non-Latin character as it is, before
// latin1Slice() narrows the text and could replace it.
unsigned codeUnit(QChar c)
{
    return c.unicode();
}

unsigned codeUnit(char c)
{
    // Through unsigned char, a byte above 127 stays positive where char is signed: 0xC3 reads as
    // 195 and falls outside the alphabet.
    return static_cast<unsigned char>(c);
}

// A slice of text as the decoder reads it: a text is narrowed, bytes are read where they are.
QByteArray latin1Slice(QStringView text, qsizetype from, qsizetype length)
{
    return text.mid(from, length).toLatin1();
}

QByteArray latin1Slice(QByteArrayView text, qsizetype from, qsizetype length)
{
    // sliced() requires a range inside the view, unlike mid() above, which clamps; hence the min
    // for the last slice. The result borrows the text's memory and must not outlive it.
    const QByteArrayView slice = text.sliced(from, std::min(length, text.size() - from));
    return QByteArray::fromRawData(slice.data(), slice.size());
}

// Accepts only padded text of whole 4-character groups without white space or line breaks. Empty
// text decodes to an empty array, not to nullopt.
template <typename View> std::optional<QByteArray> decodeBase64Of(View text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    const auto at = [&text](qsizetype i) { return codeUnit(text[i]); };
    // Counts 0, 1 or 2 trailing "=" signs: "TWE=" has 1 and yields 3 - 1 = 2 bytes, "TQ==" has 2
    // and yields 1. In "T===" the count stops at 2, and the remaining "=" fails the alphabet test.
    const qsizetype padding = text.isEmpty() || at(text.size() - 1) != '=' ? 0 : text.size() >= 2 && at(text.size() - 2) == '=' ? 2 : 1;
    const qsizetype dataChars = text.size() - padding;
    // Needed besides the decoder's own check, because EVP_DecodeBlock() tolerates white space at
    // the ends of its input, which would break the length calculation.
    for (qsizetype i = 0; i < dataChars; ++i) {
        const unsigned c = at(i);
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!alphabet)
            return std::nullopt;
    }
    // Slices of whole groups through one small buffer; EVP_DecodeBlock writes the padding's
    // bytes as zeros, which the last slice drops.
    constexpr qsizetype kSliceChars = 64 * 1024;
    QByteArray out(3 * (text.size() / 4), Qt::Uninitialized);
    QByteArray slice;
    qsizetype written = 0;
    // The slice size is a multiple of 4, so no group is split and padding can occur only in the
    // last slice. For 65540 characters the slices give 49152 and 3 bytes, 49155 before the padding
    // is dropped.
    for (qsizetype offset = 0; offset < text.size(); offset += kSliceChars) {
        slice = latin1Slice(text, offset, kSliceChars);
        const int n = EVP_DecodeBlock(bytes(out) + written, bytes(slice), int(slice.size()));
        if (n < 0)
            return std::nullopt;
        written += n;
    }
    out.truncate(written - padding);
    return out;
}

} // namespace

std::optional<QByteArray> decodeBase64(QStringView text)
{
    return decodeBase64Of(text);
}

std::optional<QByteArray> decodeBase64(QByteArrayView text)
{
    return decodeBase64Of(text);
}

// Unequal lengths return at once, so the time can show the length but not where the contents
// differ.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Collects the differing bits of each pair; the loop has no early exit, so its time does not
    // depend on the first mismatch.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void wipe(QByteArray& bytes)
{
    // OPENSSL_cleanse() is not optimised away as a plain memset before a release could be. The
    // array should be the buffer's only owner: on a shared one data() detaches, and only the new
    // copy is overwritten.
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

void wipe(void* data, std::size_t size)
{
    if (data && size)
        OPENSSL_cleanse(data, size);
}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

RsaNumbers rsaGenerateKey(int bits, quint32 publicExponent)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1)
        fail("crypto_rsa", QStringLiteral("RSA key generation set-up"));
    Bn exponent = newBn();
    // set1 copies the exponent into the context, so the local number is still freed here.
    if (BN_set_word(exponent.get(), publicExponent) != 1 || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1)
        fail("crypto_rsa", QStringLiteral("RSA public exponent"));
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) != 1)
        fail("crypto_rsa", QStringLiteral("RSA key generation"));
    // Takes ownership before the first keyParam(), which can throw.
    Pkey key(raw);
    RsaNumbers out;
    out.n = keyParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
    out.e = keyParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
    out.d = keyParam(key.get(), OSSL_PKEY_PARAM_RSA_D);
    out.p = keyParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    out.q = keyParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    return out;
}

// Recovers e as the inverse of d modulo lcm(p-1, q-1). With n = 33, p = 11, q = 3, d = 7 the
// modulus is 10 and e is 3, as 7 * 3 = 21 leaves 1. A d computed modulo (p-1)(q-1) works as well,
// since lambda divides that product.
QByteArray rsaPublicExponent(const QByteArray& n, const QByteArray& d, const QByteArray& p, const QByteArray& q)
{
    BnCtx ctx(BN_CTX_new());
    if (!ctx)
        fail("crypto_rsa", QStringLiteral("BN_CTX_new"));
    Bn bn = toBn(n);
    Bn bd = toBn(d);
    Bn lambda = carmichael(bn.get(), toBn(p).get(), toBn(q).get(), ctx.get());
    Bn e(BN_mod_inverse(nullptr, bd.get(), lambda.get(), ctx.get()));
    if (!e)
        badKey(QStringLiteral("the private exponent has no inverse"));
    return fromBn(e.get());
}

std::optional<QByteArray> rsaOaepSha256Decrypt(const RsaNumbers& key, const QByteArray& block)
{
    BnCtx ctx(BN_CTX_new());
    if (!ctx)
        fail("crypto_rsa", QStringLiteral("BN_CTX_new"));
    Bn n = toBn(key.n);
    Bn e = toBn(key.e);
    Bn d = toBn(key.d);
    Bn p = toBn(key.p);
    Bn q = toBn(key.q);
    // Called for its check alone: it throws unless p * q equals n, and the returned lambda is
    // discarded.
    carmichael(n.get(), p.get(), q.get(), ctx.get());
    Bn p1 = newBn();
    Bn q1 = newBn();
    Bn dmp1 = newBn();
    Bn dmq1 = newBn();
    // RsaNumbers carries no CRT values, so they are derived on each call: d mod (p-1), d mod (q-1)
    // and, below, the inverse of q modulo p. For p = 11, q = 3, d = 7 these are 7, 1 and 4.
    if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one())
        || !BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) || !BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get()))
        fail("crypto_rsa", QStringLiteral("RSA CRT exponents"));
    Bn iqmp(BN_mod_inverse(nullptr, q.get(), p.get(), ctx.get()));
    if (!iqmp)
        badKey(QStringLiteral("the primes are not coprime"));

    // The builder keeps pointers to the pushed numbers and copies their values only in
    // OSSL_PARAM_BLD_to_param(), so the numbers must live until then.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
    if (!build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get())
        || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get())
        || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get())
        || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get())
        || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get())
        || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get())
        || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get())
        || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
        fail("crypto_rsa", QStringLiteral("RSA key parameters"));
    std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtx fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !fromData || EVP_PKEY_fromdata_init(fromData.get()) != 1
        || EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        badKey(QStringLiteral("the numbers make no RSA key"));
    Pkey pkey(raw);

    PkeyCtx dec(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    // The padding mode comes first, since the digest settings apply only to OAEP. Without them
    // OpenSSL would use SHA-1, and blocks made with SHA-256 would not decrypt.
    if (!dec || EVP_PKEY_decrypt_init(dec.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(dec.get(), RSA_PKCS1_OAEP_PADDING) != 1
        || EVP_PKEY_CTX_set_rsa_oaep_md(dec.get(), sha256Md()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(dec.get(), sha256Md()) != 1)
        fail("crypto_rsa", QStringLiteral("RSA-OAEP set-up"));
    size_t length = 0;
    // With no output buffer the call reports only an upper bound, the modulus size: 256 bytes for
    // a 2048-bit key, though such a block carries at most 190.
    if (EVP_PKEY_decrypt(dec.get(), nullptr, &length, bytes(block), size_t(block.size())) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    QByteArray out(qsizetype(length), Qt::Uninitialized);
    // The second call sets length to the real message size, which the truncation below relies on.
    // A failure gives the same nullopt as the size query, after the buffer is wiped.
    if (EVP_PKEY_decrypt(dec.get(), bytes(out), &length, bytes(block), size_t(block.size())) != 1) {
        ERR_clear_error();
        wipe(out);
        return std::nullopt;
    }
    out.truncate(qsizetype(length));
    return out;
}

} // namespace Crypto
