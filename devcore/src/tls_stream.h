#pragma once

#include "stream.h"

#include <chrono>
#include <openssl/ssl.h>
#include <string>
#include <vector>

namespace zyn {

struct TlsClientOptions {
    std::string serverName; // SNI and the name the certificate must carry
    bool allowInsecure = false; // skip certificate verification
    std::vector<std::string> alpn;
};

// TLS client over an owned inner stream (itself possibly another outbound's tunnel). Records
// go through the inner stream, so the TLS layer never blocks: a read that needs more bytes
// returns kWouldBlock, written records wait in the inner stream's queue. A TLS tunnel does not
// pass a half-close on.
class TlsStream : public Stream {
public:
    // The handshake gives up when the budget ends: a server that accepts and then stays silent
    // must not hold a dial or a probe past its deadline.
    static std::unique_ptr<TlsStream> connect(
        StreamPtr inner, const TlsClientOptions& options, const DialBudget& budget, std::string& error);
    ~TlsStream() override;
    long readSome(uint8_t* buf, size_t len) override;
    bool write(const uint8_t* buf, size_t len) override;
    using Stream::write;
    bool flush() override { return inner_->flush(); }
    size_t pendingOutput() const override { return inner_->pendingOutput(); }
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
};

} // namespace zyn
