#pragma once

#include "stream.h"

#include <chrono>
#include <mutex>
#include <openssl/ssl.h>
#include <string>
#include <vector>

namespace zyn {

struct TlsClientOptions {
    std::string serverName; // SNI and the name the certificate must carry
    bool allowInsecure = false; // skip certificate verification
    std::vector<std::string> alpn;
};

// TLS client over an owned inner stream's socket. One SSL object serves both relay
// directions, so reads and writes are serialised with a lock.
class TlsStream : public Stream {
public:
    // The handshake gives up after `timeout`: a server that accepts and then stays silent must
    // not hold a dial or a probe past its deadline.
    static std::unique_ptr<TlsStream> connect(
        StreamPtr inner, const TlsClientOptions& options, std::chrono::milliseconds timeout, std::string& error);
    ~TlsStream() override;
    long readSome(uint8_t* buf, size_t len) override;
    bool writeAll(const uint8_t* buf, size_t len) override;
    using Stream::writeAll;
    bool hasBuffered() const override;
    int fd() const override { return inner_->fd(); }
    void abort() override { inner_->abort(); }

private:
    TlsStream(StreamPtr inner, SSL_CTX* ctx, SSL* ssl)
        : inner_(std::move(inner))
        , ctx_(ctx)
        , ssl_(ssl)
    {
    }
    StreamPtr inner_;
    SSL_CTX* ctx_;
    SSL* ssl_;
    mutable std::mutex lock_;
};

} // namespace zyn
