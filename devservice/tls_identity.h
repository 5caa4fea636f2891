#pragma once

// The loopback CA and the server certificate for 127.0.0.1, ::1 and localhost. Both are
// kept in the state directory so that a restarted service is trusted by the same CA file.

#include <filesystem>
#include <memory>
#include <string>

#include <openssl/x509.h>

#include "devservice/service_crypto.h"

namespace devservice {

class TlsIdentity {
public:
    // Loads ca.pem/ca.key/server.pem/server.key from the directory, or makes and writes them.
    static TlsIdentity loadOrCreate(const std::filesystem::path& stateDir);

    X509* serverCert() const { return server_.get(); }
    EVP_PKEY* serverKey() const { return serverKey_.get(); }
    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    std::filesystem::path serverCertFile() const { return dir_ / "server.pem"; }
    std::filesystem::path serverKeyFile() const { return dir_ / "server.key"; }

private:
    TlsIdentity() = default;
    std::filesystem::path dir_;
    struct CertDeleter {
        void operator()(X509* c) const { X509_free(c); }
    };
    std::unique_ptr<X509, CertDeleter> ca_;
    std::unique_ptr<X509, CertDeleter> server_;
    Pkey caKey_;
    Pkey serverKey_;
};

} // namespace devservice
