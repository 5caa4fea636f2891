/*
 * Runs a small HTTPS server on its own thread, so that a client's requests can be checked as the
 * server received them. The constructor makes the certificate, writes it out for the client to
 * trust, opens the listener and starts serve(). That loop handles one connection after another,
 * reads a whole request, stores it under the mutex for seen(), and then answers as the mode says.
 * The destructor ends the thread before it frees what the thread uses.
 */
#include "loopback_tls_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace {

void addExtension(X509* cert, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate stands as both issuer and subject, because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

} // namespace

LoopbackTlsServer::LoopbackTlsServer(Mode mode)
    : mode_(mode)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero: 2 means version 3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago, so a small difference between clocks does not reject it, and for
    // one hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Signed last, as the signature covers the names, key and extensions set above.
    X509_sign(cert, key, EVP_sha256());

    char pattern[] = "/tmp/zyncore-tls-XXXXXX";
    // mkstemp writes the chosen name into pattern, so the path is copied only afterwards.
    int fd = mkstemp(pattern);
    certFile_ = pattern;
    FILE* out = fdopen(fd, "w");
    PEM_write_X509(out, cert);
    // Closes the descriptor from mkstemp too and flushes the text, so the file is complete before
    // a client reads it.
    fclose(out);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to both, so ours can go.
    X509_free(cert);
    EVP_PKEY_free(key);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
        throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackTlsServer::~LoopbackTlsServer()
{
    // Set before the shutdown, which wakes a waiting poll, so the loop finds the flag when it
    // comes round.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
    std::filesystem::remove(certFile_);
}

LoopbackTlsServer::Seen LoopbackTlsServer::seen() const
{
    std::lock_guard lock(mutex_);
    return seen_;
}

void LoopbackTlsServer::serve()
{
    while (!stopping_) {
        pollfd p { listener_, POLLIN, 0 };
        if (::poll(&p, 1, 50) != 1)
            continue;
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0)
            continue;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string raw;
            char buffer[4096];
            size_t headEnd = std::string::npos;
            size_t length = 0;
            for (;;) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                raw.append(buffer, size_t(n));
                // The head may arrive in pieces, so the search covers the whole text so far and
                // stops once the blank line is found. The length is then read 16 characters on,
                // just past "Content-Length: ", and is 0 when there is no such header.
                if (headEnd == std::string::npos && (headEnd = raw.find("\r\n\r\n")) != std::string::npos) {
                    auto at = raw.find("Content-Length: ");
                    length = at == std::string::npos ? 0 : std::strtoul(raw.c_str() + at + 16, nullptr, 10);
                }
                // With the head ending at 100 and a length of 20, the request is complete at 100 +
                // 4 + 20 = 124 bytes.
                if (headEnd != std::string::npos && raw.size() >= headEnd + 4 + length)
                    break;
            }
            std::string body = headEnd == std::string::npos ? "" : raw.substr(headEnd + 4);
            {
                std::lock_guard lock(mutex_);
                // Null when the client sent no server name, so it is stored as an empty string.
                // The record is made before the reply, so a client that has its answer finds its
                // request in seen().
                const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                seen_.serverName = sni ? sni : "";
                seen_.head = raw.substr(0, headEnd);
                seen_.body = body;
                ++seen_.requests;
            }
            if (mode_ == Mode::noContentKeepOpen) {
                // A 204 on a connection the server keeps open: the answer ends with its head.
                const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n";
                SSL_write(ssl, reply.data(), int(reply.size()));
                // Stay open until the client sends or closes, for at most 5 s: a client that waits
                // for the connection's end instead of stopping at the head shows itself by the
                // delay.
                pollfd wait { fd, POLLIN, 0 };
                ::poll(&wait, 1, 5000);
            } else if (mode_ == Mode::reply) {
                std::string answer = R"({"c":0,"m":"","d":{"echo":")" + body + "\"}}";
                std::string reply = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Served-By: loopback\r\nContent-Length: "
                    + std::to_string(answer.size()) + "\r\n\r\n" + answer;
                SSL_write(ssl, reply.data(), int(reply.size()));
                SSL_shutdown(ssl);
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }
}
