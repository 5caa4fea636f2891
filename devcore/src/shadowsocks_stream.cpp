/*
 * Turns plain bytes into Shadowsocks AEAD chunks and back on top of another stream.
 * ShadowsocksStream::open derives the master key from the password, draws a random salt, makes the
 * sending codec and sends the salt with the sealed target address; write then seals through that
 * same codec. Reading builds its own codec from the server's salt, so the two directions share the
 * master key but neither subkey nor nonce. Chunks must be opened in the order they were sealed,
 * because the nonce is a counter that is never transmitted.
 */
#include "shadowsocks_stream.h"

#include <arpa/inet.h>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

namespace zyn {

namespace {
// Each sealed piece grows by this many bytes, so open, seal and nextUnitSize must agree on it.
constexpr size_t kTag = 16;
constexpr size_t kMaxPayload = 0x3FFF;

// The last column is the key length in bytes, and it sets the salt length too, so a wrong value
// here would misplace every unit that follows the salt.
const AeadCipherInfo kCiphers[] = {
    { "aes-128-gcm", EVP_aes_128_gcm, 16 },
    { "aes-256-gcm", EVP_aes_256_gcm, 32 },
    { "chacha20-ietf-poly1305", EVP_chacha20_poly1305, 32 },
};
} // namespace

// The match is exact and case-sensitive. The result points into a static table, so streams may
// keep a reference to it for as long as they live.
const AeadCipherInfo* findAeadCipher(const std::string& method)
{
    for (const auto& c : kCiphers)
        if (method == c.name)
            return &c;
    return nullptr;
}

// Each round hashes the previous digest followed by the password, and the digests are joined until
// the key is long enough. A 16-byte key takes one round; a 32-byte key takes two, MD5(password)
// and then MD5(first digest + password).
std::vector<uint8_t> shadowsocksMasterKey(const std::string& password, size_t keyLen)
{
    std::vector<uint8_t> key;
    std::vector<uint8_t> prev;
    while (key.size() < keyLen) {
        std::vector<uint8_t> input(prev);
        input.insert(input.end(), password.begin(), password.end());
        uint8_t digest[16];
        EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_md5(), nullptr);
        prev.assign(digest, digest + 16);
        key.insert(key.end(), digest, digest + 16);
    }
    // Digests come in steps of 16 bytes, so this cuts off any surplus for a length that is no
    // multiple of 16.
    key.resize(keyLen);
    return key;
}

// The subkey is as long as the master key. Both ends compute the same one from the salt sent in
// the clear, and a fresh salt gives a fresh key, which lets the nonce start again from zero in
// each session.
std::vector<uint8_t> shadowsocksSubkey(const std::vector<uint8_t>& masterKey, const std::vector<uint8_t>& salt)
{
    std::vector<uint8_t> out(masterKey.size());
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    static char digest[] = "SHA1";
    static char info[] = "ss-subkey";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(masterKey.data()), masterKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    EVP_KDF_derive(kctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    return out;
}

// The subkey must have the length the cipher expects, since only its data pointer is handed to
// OpenSSL. One context serves all calls because each of them sets cipher, key and nonce anew.
AeadCodec::AeadCodec(const AeadCipherInfo& info, std::vector<uint8_t> subkey)
    : ctx_(EVP_CIPHER_CTX_new())
    , cipher_(info.cipher())
    , key_(std::move(subkey))
{
}

AeadCodec::~AeadCodec()
{
    EVP_CIPHER_CTX_free(ctx_);
}

// Adds one with carry from the lowest byte: FF 00 becomes 00 01, while 05 00 stops after the first
// byte as 06 00.
void AeadCodec::nextNonce()
{
    for (auto& b : nonce_)
        if (++b != 0)
            break;
}

// Zero bytes of input append nothing, not even an empty chunk. On failure `out` may already hold
// part of a chunk, so the caller must not send it.
bool AeadCodec::seal(const uint8_t* data, size_t len, std::vector<uint8_t>& out)
{
    auto sealOne = [&](const uint8_t* p, size_t n) {
        size_t at = out.size();
        // The buffer grows before any pointer into it is taken, as resizing may move the storage.
        out.resize(at + n + kTag);
        int outLen = 0;
        bool ok = EVP_EncryptInit_ex(ctx_, cipher_, nullptr, key_.data(), nonce_) == 1
            && EVP_EncryptUpdate(ctx_, out.data() + at, &outLen, p, static_cast<int>(n)) == 1
            && EVP_EncryptFinal_ex(ctx_, out.data() + at + outLen, &outLen) == 1
            && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + at + n) == 1;
        // Length and payload are sealed separately, so one chunk uses up two nonces, the same pace
        // the receiving side keeps.
        nextNonce();
        return ok;
    };
    while (len > 0) {
        size_t n = std::min(len, kMaxPayload);
        // The length goes out high byte first: 1000 bytes become 03 E8.
        uint8_t lenBytes[2] = { static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF) };
        if (!sealOne(lenBytes, 2) || !sealOne(data, n))
            return false;
        data += n;
        len -= n;
    }
    return true;
}

// Writes len - 16 plaintext bytes, so `out` must have room for them.
bool AeadCodec::open(const uint8_t* in, size_t len, uint8_t* out)
{
    if (len < kTag)
        return false;
    size_t n = len - kTag;
    int outLen = 0;
    // The tag has to be set before the final step, which is where it is checked. Plaintext is
    // written to `out` before that, so its contents must not be used when this returns false.
    bool ok = EVP_DecryptInit_ex(ctx_, cipher_, nullptr, key_.data(), nonce_) == 1
        && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<uint8_t*>(in + n)) == 1
        && EVP_DecryptUpdate(ctx_, out, &outLen, in, static_cast<int>(n)) == 1 && EVP_DecryptFinal_ex(ctx_, out + outLen, &outLen) == 1;
    nextNonce();
    return ok;
}

// Literal IPv4 is tried first, then IPv6, and whatever is left is sent as a name for the server to
// resolve.
std::vector<uint8_t> encodeSocksAddress(const std::string& host, uint16_t port)
{
    std::vector<uint8_t> out;
    in_addr a4 {};
    in6_addr a6 {};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        out.push_back(0x01);
        auto* p = reinterpret_cast<uint8_t*>(&a4);
        out.insert(out.end(), p, p + 4);
    } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        out.push_back(0x04);
        auto* p = reinterpret_cast<uint8_t*>(&a6);
        out.insert(out.end(), p, p + 16);
    } else {
        out.push_back(0x03);
        // A name carries its length in a single byte, hence the cap of 255; the two IP forms have
        // fixed sizes and need no length.
        out.push_back(static_cast<uint8_t>(std::min<size_t>(host.size(), 255)));
        out.insert(out.end(), host.begin(), host.begin() + std::min<size_t>(host.size(), 255));
    }
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port & 0xFF));
    return out;
}

ShadowsocksStream::ShadowsocksStream(StreamPtr inner, const AeadCipherInfo& info, std::vector<uint8_t> masterKey)
    : inner_(std::move(inner))
    , info_(info)
    , masterKey_(std::move(masterKey))
{
}

std::unique_ptr<ShadowsocksStream> ShadowsocksStream::open(StreamPtr inner, const AeadCipherInfo& info, const std::string& password,
    const std::string& host, uint16_t port, const DialBudget& budget, std::string& error)
{
    std::unique_ptr<ShadowsocksStream> s(new ShadowsocksStream(std::move(inner), info, shadowsocksMasterKey(password, info.keyLen)));
    std::vector<uint8_t> salt(info.keyLen);
    RAND_bytes(salt.data(), static_cast<int>(salt.size()));
    s->sender_ = std::make_unique<AeadCodec>(info, shadowsocksSubkey(s->masterKey_, salt));
    // The salt and the target address go out at once, so a server sees the request even
    // when the client waits for the remote to speak first.
    std::vector<uint8_t> wire(salt);
    auto addr = encodeSocksAddress(host, port);
    if (!s->sender_->seal(addr.data(), addr.size(), wire)
        || !s->inner_->writeAllWithin(std::string(wire.begin(), wire.end()), budget, error)) {
        error = "shadowsocks: cannot send the request header" + (error.empty() ? std::string() : ": " + error);
        return nullptr;
    }
    return s;
}

bool ShadowsocksStream::write(const uint8_t* buf, size_t len)
{
    std::vector<uint8_t> wire;
    // Room for the worst case: 20000 bytes make two chunks, each with 34 bytes of overhead (two
    // tags and a length), so 20068 are reserved.
    wire.reserve(len + (len / kMaxPayload + 1) * (2 * kTag + 2));
    if (!sender_->seal(buf, len, wire))
        return false;
    return inner_->write(wire.data(), wire.size());
}

// With a 32-byte key the units are 32 bytes of salt, then 18 for a sealed length, then the payload
// plus 16, the last two alternating from there on.
size_t ShadowsocksStream::nextUnitSize() const
{
    if (!receiver_)
        return info_.keyLen;
    return lengthKnown_ ? payloadLength_ + kTag : 2 + kTag;
}

// Call this only when nextUnitReady() holds, as it reads a full unit without checking. The size is
// taken before any state changes, because the state decides what the unit is.
bool ShadowsocksStream::openNextUnit()
{
    const uint8_t* unit = received_.data() + receivedPos_;
    const size_t size = nextUnitSize();
    receivedPos_ += size;
    if (!receiver_) {
        std::vector<uint8_t> salt(unit, unit + size);
        receiver_ = std::make_unique<AeadCodec>(info_, shadowsocksSubkey(masterKey_, salt));
        return true;
    }
    if (!lengthKnown_) {
        uint8_t lenPlain[2];
        if (!receiver_->open(unit, size, lenPlain))
            return false;
        // The mask keeps 14 bits, so a payload is at most 16383 bytes whatever the peer sends.
        payloadLength_ = ((size_t(lenPlain[0]) << 8) | lenPlain[1]) & kMaxPayload;
        lengthKnown_ = true;
        return true;
    }
    plain_.resize(payloadLength_);
    plainPos_ = 0;
    lengthKnown_ = false;
    uint8_t none = 0; // a chunk without payload still carries its tag
    return receiver_->open(unit, size, plain_.empty() ? &none : plain_.data());
}

long ShadowsocksStream::readSome(uint8_t* buf, size_t len)
{
    // A loop, since the salt, a length or an empty chunk yields no plaintext and the next unit
    // must be tried.
    while (plainPos_ >= plain_.size()) {
        if (nextUnitReady()) {
            if (!openNextUnit()) {
                plain_.clear();
                plainPos_ = 0;
                return -1; // a chunk that fails authentication ends the session
            }
            continue;
        }
        // Used bytes are dropped only when more input is needed, so several chunks from one read
        // are opened without shifting the buffer each time.
        if (receivedPos_ > 0) {
            received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(receivedPos_));
            receivedPos_ = 0;
        }
        uint8_t chunk[32 * 1024];
        const long n = inner_->readSome(chunk, sizeof chunk);
        if (n <= 0)
            return n; // end of stream (a partial chunk is dropped), an error, or kWouldBlock
        received_.insert(received_.end(), chunk, chunk + n);
    }
    // A small `len` takes part of the chunk; plainPos_ keeps the rest for the next call.
    const size_t n = std::min(len, plain_.size() - plainPos_);
    std::memcpy(buf, plain_.data() + plainPos_, n);
    plainPos_ += n;
    return static_cast<long>(n);
}

} // namespace zyn
