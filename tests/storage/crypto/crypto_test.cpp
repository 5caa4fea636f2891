/*
 * Checks the crypto wrapper against fixed answers and against its own inverse operations. Sealing
 * yields ciphertext followed by a 16-byte tag, and opening needs the same key, nonce and
 * associated data. Two kinds of failure are kept apart: data that does not authenticate gives
 * nullopt or false, while lengths and counts the caller got wrong throw CryptoError. The in-place
 * forms must give the same bytes as the copying ones.
 */
#include "app/platform/crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// fromHex skips characters that are not hex digits, so a mistyped answer shows up as a mismatch,
// not as an error.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

TEST(Crypto, DigestsMatchPublishedAnswers)
{
    // FIPS 180-2 "abc"; RFC 4231 test case 2.
    EXPECT_EQ(Crypto::sha256("abc"), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(Crypto::hmacSha256("Jefe", "what do ya want for nothing?"),
        hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    EXPECT_EQ(Crypto::hmacSha256(QByteArray(), QByteArray()), hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

// Start-up warms the backend on a worker while the main thread may already digest and seal.
TEST(Crypto, WarmUpMayRaceWithFirstUseOnOtherThreads)
{
    const QByteArray key(32, '\x07');
    const QByteArray nonce(12, '\x01');
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0, 2 and 4 warm up first while 1, 3 and 5 go straight to work, so first use
            // can overlap with the warm-up.
            if (t % 2 == 0)
                Crypto::warmUp();
            for (int i = 0; i < 50; ++i) {
                if (Crypto::sha256("abc") != hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))
                    ++wrong;
                if (Crypto::aes256GcmOpen(key, nonce, Crypto::aes256GcmSeal(key, nonce, "plain")) != QByteArray("plain"))
                    ++wrong;
            }
        });
    }
    // Joining comes before the counter is read and before the locals the threads hold by reference
    // go away.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    Crypto::warmUp(); // again: nothing changes
    EXPECT_EQ(Crypto::sha256("abc"), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Crypto, Pbkdf2MatchesPublishedAnswers)
{
    // PBKDF2-HMAC-SHA256 answers for "password"/"salt" (RFC 7914 style, 32 bytes).
    EXPECT_EQ(Crypto::pbkdf2HmacSha256("password", "salt", 1, 32), hex("1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"));
    EXPECT_EQ(
        Crypto::pbkdf2HmacSha256("password", "salt", 4096, 32), hex("c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"));
    // RFC 7914's 64-byte answer (two blocks); a key longer than the hash block, an empty
    // salt and a length that is no multiple of 32 (answers from Python's hashlib).
    EXPECT_EQ(Crypto::pbkdf2HmacSha256("passwd", "salt", 1, 64),
        hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a197"
            "83"));
    // 100 bytes exceeds SHA-256's 64-byte block, so HMAC hashes the key first; 20 bytes is a cut
    // first block. The 40 bytes below are one full 32-byte block and 8 bytes of a second.
    EXPECT_EQ(Crypto::pbkdf2HmacSha256(QByteArray(100, 'k'), QByteArray(), 3, 20), hex("593d3303be41b1ff04423a60798c560215814a1c"));
    EXPECT_EQ(Crypto::pbkdf2HmacSha256("passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40),
        hex("348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"));
    EXPECT_THROW(Crypto::pbkdf2HmacSha256("password", "salt", 0, 32), CryptoError);
    EXPECT_THROW(Crypto::pbkdf2HmacSha256("password", "salt", 1, 0), CryptoError);
}

TEST(Crypto, GcmMatchesNistCaseAndRoundTrips)
{
    // The published GCM test case 2: zero key, zero IV, one zero block (here with AES-256).
    const QByteArray key(32, '\0');
    const QByteArray nonce(12, '\0');
    const QByteArray sealed = Crypto::aes256GcmSeal(key, nonce, QByteArray(16, '\0'));
    // 16 bytes of ciphertext and 16 of tag: 32 bytes for one block.
    EXPECT_EQ(sealed, hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));

    const QByteArray aad = "header";
    const QByteArray withAad = Crypto::aes256GcmSeal(key, nonce, "payload", aad);
    EXPECT_EQ(Crypto::aes256GcmOpen(key, nonce, withAad, aad), QByteArray("payload"));
    EXPECT_EQ(Crypto::aes256GcmOpen(key, nonce, withAad), std::nullopt) << "associated data is bound";
}

TEST(Crypto, GcmOpenRefusesTamperingAndShortInput)
{
    const QByteArray key = Crypto::randomBytes(32);
    const QByteArray nonce = Crypto::randomBytes(12);
    const QByteArray sealed = Crypto::aes256GcmSeal(key, nonce, "attack at dawn");
    // 14 bytes of text and 16 of tag make 30 positions, so a flipped bit is tried in the
    // ciphertext and in the tag alike.
    for (int i = 0; i < sealed.size(); ++i) {
        QByteArray tampered = sealed;
        tampered[i] = char(tampered[i] ^ 0x01);
        EXPECT_EQ(Crypto::aes256GcmOpen(key, nonce, tampered), std::nullopt) << "byte " << i;
    }
    // 15 bytes is one less than the tag. An empty plaintext seals to the tag alone and must open
    // to an empty array, which is different from nullopt.
    EXPECT_EQ(Crypto::aes256GcmOpen(key, nonce, sealed.left(15)), std::nullopt);
    EXPECT_EQ(Crypto::aes256GcmOpen(key, nonce, Crypto::aes256GcmSeal(key, nonce, QByteArray())), QByteArray());
}

TEST(Crypto, GcmInTheCallersBufferMatchesTheCopyingFormsAndRefusesTampering)
{
    const QByteArray key(32, '\0');
    const QByteArray nonce(12, '\0');
    QByteArray block(16, '\0');
    Crypto::aes256GcmSealInPlace(key, nonce, block);
    EXPECT_EQ(block, hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")) << "the same published case";

    const QByteArray otherKey = Crypto::randomBytes(32);
    const QByteArray otherNonce = Crypto::randomBytes(12);
    // With key and nonce fixed, sealing is deterministic, so the two forms can be compared byte
    // for byte. The sizes cover empty, less than one block, and many blocks.
    for (const QByteArray& plain : { QByteArray(), QByteArray("x"), QByteArray(100000, 'p') }) {
        QByteArray data = plain;
        Crypto::aes256GcmSealInPlace(otherKey, otherNonce, data);
        EXPECT_EQ(data, Crypto::aes256GcmSeal(otherKey, otherNonce, plain)) << plain.size();
        EXPECT_TRUE(Crypto::aes256GcmOpenInPlace(otherKey, otherNonce, data));
        EXPECT_EQ(data, plain);
    }

    QByteArray tampered = Crypto::aes256GcmSeal(otherKey, otherNonce, "attack at dawn");
    tampered[3] = char(tampered[3] ^ 0x01);
    EXPECT_FALSE(Crypto::aes256GcmOpenInPlace(otherKey, otherNonce, tampered));
    EXPECT_TRUE(tampered.isEmpty()) << "no unauthenticated plaintext is left";
    QByteArray shortInput(15, 'x');
    EXPECT_FALSE(Crypto::aes256GcmOpenInPlace(otherKey, otherNonce, shortInput));
}

TEST(Crypto, WrongLengthsAreTypedErrors)
{
    // Each row gets one length wrong, so the expected code is unambiguous; a 0-byte key counts as
    // a wrong length, not as a missing key.
    struct Case {
        int keyBytes;
        int nonceBytes;
        const char* code;
    };
    for (const Case c :
        { Case { 16, 12, "crypto_key_length" }, Case { 32, 16, "crypto_nonce_length" }, Case { 0, 12, "crypto_key_length" } }) {
        try {
            Crypto::aes256GcmSeal(QByteArray(c.keyBytes, 'k'), QByteArray(c.nonceBytes, 'n'), "x");
            ADD_FAILURE() << "no error for " << c.code;
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.code(), QString::fromLatin1(c.code));
        }
        // Opening throws as well instead of returning nullopt. The 32 bytes of input are long
        // enough to hold a tag, so the key or nonce length is what it objects to.
        EXPECT_THROW(Crypto::aes256GcmOpen(QByteArray(c.keyBytes, 'k'), QByteArray(c.nonceBytes, 'n'), QByteArray(32, 'x')), CryptoError);
    }
}

TEST(Crypto, RandomBytesAreFreshAndWipeZeroesTheBuffer)
{
    EXPECT_EQ(Crypto::randomBytes(32).size(), 32);
    EXPECT_NE(Crypto::randomBytes(32), Crypto::randomBytes(32));
    EXPECT_TRUE(Crypto::randomBytes(0).isEmpty());

    QByteArray secret(32, 's');
    // QByteArray copies share one buffer until one is changed, so wiping has to leave the other
    // holder's bytes alone.
    QByteArray holder = secret; // another holder keeps its bytes; only this one is wiped
    Crypto::wipe(secret);
    EXPECT_TRUE(secret.isEmpty());
    EXPECT_EQ(holder, QByteArray(32, 's'));

    EXPECT_TRUE(Crypto::constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(Crypto::constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(Crypto::constantTimeEquals("abc", "abcd"));
}

} // namespace
