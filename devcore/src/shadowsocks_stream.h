#pragma once

#include "stream.h"

#include <openssl/evp.h>
#include <string>
#include <vector>

namespace zyn {

struct AeadCipherInfo {
    const char* name;
    const EVP_CIPHER* (*cipher)();
    size_t keyLen;
};

// nullptr for a method this core does not carry.
const AeadCipherInfo* findAeadCipher(const std::string& method);

// Master key from the password the way the protocol defines it (EVP_BytesToKey with MD5).
std::vector<uint8_t> shadowsocksMasterKey(const std::string& password, size_t keyLen);
// Per-session subkey: HKDF-SHA1 over the master key with the salt and info "ss-subkey".
std::vector<uint8_t> shadowsocksSubkey(const std::vector<uint8_t>& masterKey, const std::vector<uint8_t>& salt);

// One direction of AEAD framing: [len(2)+tag][payload+tag], nonce a little-endian counter.
class AeadCodec {
public:
    AeadCodec(const AeadCipherInfo& info, std::vector<uint8_t> subkey);
    ~AeadCodec();
    AeadCodec(const AeadCodec&) = delete;
    AeadCodec& operator=(const AeadCodec&) = delete;
    // Appends the sealed form of `len` bytes to `out` (split into chunks of at most 0x3FFF).
    bool seal(const uint8_t* data, size_t len, std::vector<uint8_t>& out);
    bool open(const uint8_t* in, size_t len, uint8_t* out); // in includes the 16-byte tag

private:
    void nextNonce();
    EVP_CIPHER_CTX* ctx_;
    const EVP_CIPHER* cipher_;
    std::vector<uint8_t> key_;
    uint8_t nonce_[12] = {};
};

// Shadowsocks AEAD client stream over an inner connection to the server. The target address
// travels in front of the first payload chunk. Received bytes are collected until a whole
// chunk can be opened, so reads never block.
class ShadowsocksStream : public Stream {
public:
    static std::unique_ptr<ShadowsocksStream> open(StreamPtr inner, const AeadCipherInfo& info, const std::string& password,
        const std::string& host, uint16_t port, const DialBudget& budget, std::string& error);
    long readSome(uint8_t* buf, size_t len) override;
    bool write(const uint8_t* buf, size_t len) override;
    using Stream::write;
    bool flush() override { return inner_->flush(); }
    size_t pendingOutput() const override { return inner_->pendingOutput(); }
    bool hasBuffered() const override { return plainPos_ < plain_.size() || nextUnitReady() || inner_->hasBuffered(); }
    int fd() const override { return inner_->fd(); }
    bool canHalfClose() const override { return inner_->canHalfClose(); }
    void shutdownWrite() override { inner_->shutdownWrite(); }
    void abort() override { inner_->abort(); }

private:
    ShadowsocksStream(StreamPtr inner, const AeadCipherInfo& info, std::vector<uint8_t> masterKey);
    // Bytes the next decoding step needs: the salt, a sealed length, or a sealed payload.
    size_t nextUnitSize() const;
    bool nextUnitReady() const { return received_.size() - receivedPos_ >= nextUnitSize(); }
    // Opens the next unit from received_; false when it does not authenticate.
    bool openNextUnit();

    StreamPtr inner_;
    const AeadCipherInfo& info_;
    std::vector<uint8_t> masterKey_;
    std::unique_ptr<AeadCodec> sender_;
    std::unique_ptr<AeadCodec> receiver_;
    std::vector<uint8_t> received_; // raw bytes from the server not opened yet
    size_t receivedPos_ = 0;
    size_t payloadLength_ = 0; // of the chunk whose length was opened
    bool lengthKnown_ = false; // a payload is due (else a sealed length)
    std::vector<uint8_t> plain_;
    size_t plainPos_ = 0;
};

// SOCKS-style address: ATYP, address, port (used by shadowsocks and trojan).
std::vector<uint8_t> encodeSocksAddress(const std::string& host, uint16_t port);

} // namespace zyn
