// The ROOT store through crypt32: every certificate comes back as DER, in store order.

#include "platform_win32/root_store.h"
#include "wine_test_support.h"

#include <windows.h>

#include <wincrypt.h>

#include <algorithm>

TEST(Win32RootStore, EveryCertificateOfTheRootStoreComesBackAsDer)
{
    const std::vector<win32::Bytes> certificates = win32::loadWindowsRootCertificates();
    ASSERT_FALSE(certificates.empty());
    // The same store counted independently.
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    ASSERT_NE(store, nullptr);
    std::size_t count = 0;
    PCCERT_CONTEXT context = nullptr;
    while ((context = ::CertEnumCertificatesInStore(store, context)))
        ++count;
    ::CertCloseStore(store, 0);
    EXPECT_EQ(certificates.size(), count);
    for (const win32::Bytes& der : certificates) {
        ASSERT_GE(der.size(), 4u);
        EXPECT_EQ(der[0], 0x30); // a DER SEQUENCE
        // The outer length covers the rest of the bytes exactly.
        std::size_t length = der[1];
        std::size_t header = 2;
        if (length & 0x80) {
            const std::size_t octets = length & 0x7f;
            length = 0;
            for (std::size_t i = 0; i < octets; ++i)
                length = (length << 8) | der[2 + i];
            header = 2 + octets;
        }
        EXPECT_EQ(header + length, der.size());
        // crypt32 parses each back into a certificate.
        PCCERT_CONTEXT parsed = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        EXPECT_NE(parsed, nullptr);
        if (parsed)
            ::CertFreeCertificateContext(parsed);
    }
}
