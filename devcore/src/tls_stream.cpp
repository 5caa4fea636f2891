#include "tls_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

namespace zyn {

static std::string sslErrorText()
{
    unsigned long e = ERR_get_error();
    if (e == 0)
        return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

namespace {
// TLS runs over the inner stream itself (not its socket), so a trojan exit can sit on top
// of another outbound in a chain.
// Records always fit: the inner stream queues what its socket does not take yet.
int bioWrite(BIO* bio, const char* data, int len)
{
    auto* inner = static_cast<Stream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    return inner->write(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)) ? len : -1;
}

int bioRead(BIO* bio, char* data, int len)
{
    auto* inner = static_cast<Stream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const long n = inner->readSome(reinterpret_cast<uint8_t*>(data), static_cast<size_t>(len));
    if (n == kWouldBlock) {
        BIO_set_retry_read(bio);
        return -1;
    }
    return n > 0 ? static_cast<int>(n) : (n == 0 ? 0 : -1);
}

long bioCtrl(BIO*, int cmd, long, void*)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* streamBioMethod()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zyn-stream");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        return m;
    }();
    return method;
}
} // namespace

std::unique_ptr<TlsStream> TlsStream::connect(
    StreamPtr inner, const TlsClientOptions& options, const DialBudget& budget, std::string& error)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        error = "tls: " + sslErrorText();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Without auto-retry a read that only consumes a handshake record (TLS 1.3 session
    // tickets) returns instead of blocking, so the relay can serve the other direction.
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    if (!options.allowInsecure) {
        SSL_CTX_set_default_verify_paths(ctx);
        // Extra trust for development certificates (the service double's test CA).
        if (const char* ca = std::getenv("ZYNCORE_CA_FILE"); ca && *ca)
            SSL_CTX_load_verify_locations(ctx, ca, nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    if (!options.alpn.empty()) {
        std::string wire;
        for (const auto& p : options.alpn) {
            if (p.empty() || p.size() > 255)
                continue;
            wire.push_back(static_cast<char>(p.size()));
            wire += p;
        }
        SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    }
    SSL* ssl = SSL_new(ctx);
    BIO* bio = BIO_new(streamBioMethod());
    BIO_set_data(bio, inner.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    if (!options.serverName.empty()) {
        if (!isIpLiteral(options.serverName))
            // SSL_set_tlsext_host_name spelt out: the macro hides a C-style cast.
            SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(options.serverName.c_str()));
        if (!options.allowInsecure) {
            if (isIpLiteral(options.serverName))
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.serverName.c_str());
            else
                SSL_set1_host(ssl, options.serverName.c_str());
        }
    }
    std::string waitError;
    bool connected = false;
    for (;;) {
        const int rc = SSL_connect(ssl);
        if (rc == 1) {
            connected = true;
            break;
        }
        const int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            break;
        // Our records go out first; then the server's answer is awaited within the budget.
        if (!inner->flushWithin(budget, waitError))
            break;
        if (err == SSL_ERROR_WANT_READ && !inner->hasBuffered() && !waitReady(inner->fd(), POLLIN, budget, waitError))
            break;
    }
    if (connected && !inner->flushWithin(budget, waitError))
        connected = false;
    if (!connected) {
        long verify = SSL_get_verify_result(ssl);
        error = verify != X509_V_OK ? std::string("tls handshake: certificate verify failed: ") + X509_verify_cert_error_string(verify)
            : !waitError.empty()    ? "tls handshake: " + waitError
                                    : "tls handshake: " + sslErrorText();
        ERR_clear_error();
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(inner), ctx, ssl));
}

TlsStream::~TlsStream()
{
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

long TlsStream::readSome(uint8_t* buf, size_t len)
{
    const int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1 << 30)));
    if (n > 0)
        return n;
    const int err = SSL_get_error(ssl_, n);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return kWouldBlock; // more of a record is needed, or it held no data (a session ticket)
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool TlsStream::write(const uint8_t* buf, size_t len)
{
    size_t sent = 0;
    while (sent < len) {
        const int n = SSL_write(ssl_, buf + sent, static_cast<int>(std::min<size_t>(len - sent, 1 << 30)));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return inner_->flush();
}

bool TlsStream::hasBuffered() const
{
    return SSL_has_pending(ssl_) == 1 || inner_->hasBuffered();
}

} // namespace zyn
