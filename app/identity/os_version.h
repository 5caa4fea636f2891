#pragma once

// The operating system's version as the client reports it: on Linux the distribution's
// pretty name ("Debian GNU/Linux 12 (bookworm)") and the kernel release ("6.1.0-18-amd64"),
// with the kernel's numbers for comparisons. Both texts are the system's own and stay the
// same across runs on an unchanged machine.
//
// Reentrant; current() reads the system once per process.

#include <QString>

struct OsVersion {
    QString productName; // the distribution's pretty name; empty when unknown
    QString kernelRelease; // empty when unknown
    int major = 0;
    int minor = 0;
    int build = 0;

    // Never fails: missing or unreadable parts stay empty or 0.
    static OsVersion fromTexts(const QString& prettyName, const QString& kernelRelease);
    static const OsVersion& current();

    // The fingerprint's OS version: "<product> Build <kernel>", none-like empty when the
    // product is unknown.
    QString fingerprintText() const;
    // The product up to its first version number ("Debian GNU/Linux 12", "Ubuntu 22.04.3"),
    // or the whole product name when it has none.
    QString shortProductName() const;
};
