#pragma once

// The certificates of the Windows "ROOT" system store, through crypt32: CertOpenSystemStoreW
// (provider 0), CertEnumCertificatesInStore (at most 10,000 steps) and CertCloseStore (flags 0).
// Contexts without encoded bytes are skipped.
//
// Threads: reentrant.

#include "platform_win32/common.h"

#include <vector>

namespace win32 {

// The store could not be opened; what() is the text form's message.
class CertStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// DER bytes of each certificate, in store order. Throws BindingError when crypt32 or one of
// its three functions is missing, CertStoreError when the store does not open.
std::vector<Bytes> loadWindowsRootCertificates();

} // namespace win32
