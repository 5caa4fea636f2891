#include "platform_win32/root_store.h"

#include "win32_util.h"

#include <wincrypt.h>

namespace win32 {

namespace {

constexpr int kMaxCertificates = 10000;

struct Crypt32 {
    Library library = detail::systemLibrary(u"crypt32.dll", "crypt32.dll");
    decltype(&::CertOpenSystemStoreW) open
        = detail::bind<decltype(&::CertOpenSystemStoreW)>(library, "CertOpenSystemStoreW", "crypt32.dll");
    decltype(&::CertEnumCertificatesInStore) next
        = detail::bind<decltype(&::CertEnumCertificatesInStore)>(library, "CertEnumCertificatesInStore", "crypt32.dll");
    decltype(&::CertCloseStore) close = detail::bind<decltype(&::CertCloseStore)>(library, "CertCloseStore", "crypt32.dll");
    // Only a walk cut at its limit holds a context at its end.
    decltype(&::CertFreeCertificateContext) free
        = detail::bind<decltype(&::CertFreeCertificateContext)>(library, "CertFreeCertificateContext", "crypt32.dll");
};

} // namespace

std::vector<Bytes> loadWindowsRootCertificates()
{
    static const Crypt32 crypt32;
    HCERTSTORE store = crypt32.open(0, L"ROOT");
    if (!store)
        throw CertStoreError("CertOpenSystemStoreW(\"ROOT\") returned NULL \u2014 no root store");
    std::vector<Bytes> certificates;
    PCCERT_CONTEXT context = nullptr;
    // Each step frees the previous context; the walk ends at the first null.
    for (int step = 0; step < kMaxCertificates; ++step) {
        context = crypt32.next(store, context);
        if (!context)
            break;
        if (context->cbCertEncoded == 0 || !context->pbCertEncoded)
            continue;
        certificates.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    }
    if (context)
        crypt32.free(context);
    crypt32.close(store, 0);
    return certificates;
}

} // namespace win32
