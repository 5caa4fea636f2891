/*
 * Keeps a certificate authority and one server certificate signed by it as PEM files in a
 * directory. Loading reads both certificates and both keys, then checks that each key fits its
 * certificate and that the CA signed the server certificate. If any of this fails, a whole new set
 * is made and written over the old one; a partly good set is not repaired. The file readers return
 * null on failure, which counts as unusable, while the writers throw.
 */
#include "devservice/tls_identity.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace devservice {

namespace fs = std::filesystem;

namespace {

// unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
struct TlsFileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, TlsFileCloser>;

Pkey newEcKey()
{
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k)
        throw std::runtime_error("EC key generation failed");
    return Pkey(k);
}

// The context carries both certificates because some values are worked out from them: "hash" from
// the subject's public key, "keyid:always" from the issuer's key identifier. The public key must
// therefore be set before this is called.
void addExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// The caller owns the result. A null issuer means self-signed, and issuerKey must then be the
// subject's own key.
X509* makeCert(EVP_PKEY* subjectKey, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool isCa)
{
    X509* cert = X509_new();
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    Bytes serial = randomBytes(16);
    // ASN.1 integers are signed. With the top bit clear (0xFF becomes 0x7F) the serial needs no
    // extra leading zero byte and stays within 16 bytes.
    serial[0] = char(serial[0] & 0x7F);
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Starts an hour back, so a peer whose clock runs slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365 * 5);
    X509_set_pubkey(cert, subjectKey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velmora devservice"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* iss = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(iss));
    if (isCa) {
        // pathlen:0 lets this CA sign server certificates but no further CA below it.
        addExt(cert, iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExt(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExt(cert, iss, NID_subject_key_identifier, "hash");
    } else {
        addExt(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExt(cert, iss, NID_ext_key_usage, "serverAuth");
        addExt(cert, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        addExt(cert, iss, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (!X509_sign(cert, issuerKey, EVP_sha256()))
        throw std::runtime_error("certificate signing failed");
    return cert;
}

void writeCert(const fs::path& p, X509* cert)
{
    File f(fopen(p.c_str(), "w"));
    if (!f || !PEM_write_X509(f.get(), cert))
        throw std::runtime_error("cannot write " + p.string());
}

void writeKey(const fs::path& p, EVP_PKEY* key)
{
    File f(fopen(p.c_str(), "w"));
    if (!f)
        throw std::runtime_error("cannot write " + p.string());
    // The mode is narrowed while the file is still empty, before any key bytes go in.
    chmod(p.c_str(), 0600);
    if (!PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        throw std::runtime_error("cannot write " + p.string());
}

X509* readCert(const fs::path& p)
{
    File f(fopen(p.c_str(), "r"));
    return f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr;
}

Pkey readKey(const fs::path& p)
{
    File f(fopen(p.c_str(), "r"));
    return Pkey(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

} // namespace

TlsIdentity TlsIdentity::loadOrCreate(const fs::path& dir)
{
    TlsIdentity id;
    id.dir_ = dir;
    id.ca_.reset(readCert(dir / "ca.pem"));
    id.caKey_ = readKey(dir / "ca.key");
    id.server_.reset(readCert(dir / "server.pem"));
    id.serverKey_ = readKey(dir / "server.key");
    // The null checks short-circuit, so the matching and verifying calls see only loaded objects.
    bool usable = id.ca_ && id.caKey_ && id.server_ && id.serverKey_ && X509_check_private_key(id.ca_.get(), id.caKey_.get()) == 1
        && X509_check_private_key(id.server_.get(), id.serverKey_.get()) == 1
        && X509_verify(id.server_.get(), X509_get0_pubkey(id.ca_.get())) == 1;
    if (usable)
        return id;
    // A new CA replaces the old one here, so clients must read ca.pem again.
    id.caKey_ = newEcKey();
    id.ca_.reset(makeCert(id.caKey_.get(), "Velmora devservice loopback CA", nullptr, id.caKey_.get(), true));
    id.serverKey_ = newEcKey();
    id.server_.reset(makeCert(id.serverKey_.get(), "localhost", id.ca_.get(), id.caKey_.get(), false));
    // Writing starts only after the whole set exists, so a failure while making it leaves the old
    // files untouched.
    writeKey(dir / "ca.key", id.caKey_.get());
    writeCert(dir / "ca.pem", id.ca_.get());
    writeKey(dir / "server.key", id.serverKey_.get());
    writeCert(dir / "server.pem", id.server_.get());
    return id;
}

} // namespace devservice
