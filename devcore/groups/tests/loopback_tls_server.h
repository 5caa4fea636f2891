// A one-connection-at-a-time HTTPS server on 127.0.0.1 with a fresh self-signed certificate
// for "localhost" and 127.0.0.1, recording what each request carried.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/ssl.h>

class LoopbackTlsServer {
public:
    enum class Mode { reply, closeWithoutReply, noContentKeepOpen };

    explicit LoopbackTlsServer(Mode mode = Mode::reply);
    ~LoopbackTlsServer();

    int port() const { return port_; }
    // PEM file of the certificate, to be trusted as the CA.
    const std::string& certificateFile() const { return certFile_; }

    struct Seen {
        std::string serverName; // SNI
        std::string head; // request line and headers
        std::string body;
        int requests = 0;
    };
    Seen seen() const;

private:
    void serve();

    Mode mode_;
    int listener_ = -1;
    int port_ = 0;
    std::string certFile_;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stopping_ { false };
    mutable std::mutex mutex_;
    Seen seen_;
    std::thread thread_;
};
