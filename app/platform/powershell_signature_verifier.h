#pragma once

// The Windows form of the core library check: PowerShell's Get-AuthenticodeSignature
// gives the signature status and the signer's thumbprint. With a thumbprint pinned the
// signer must match it (status "Valid" or "UnknownError"); without one the signature must
// be "Valid" under the machine's trusted roots. Built for the Windows build; on Linux the
// digest pin stands in its place.

#include "app/platform/core_library_verifier.h"
#include "app/platform/process_runner.h"

class PowerShellSignatureVerifier final : public CoreLibraryVerifier {
public:
    PowerShellSignatureVerifier(ProcessRunner& runner, QString pinnedThumbprint, LogSink log);

    Future<bool> verify(const QString& path, const QString& shownPath) override;

    // The path as the inside of a PowerShell double-quoted string: backticks doubled, then
    // a backtick before each dollar sign and each double quote, typographic ones included.
    static QString escapeForDoubleQuotes(const QString& path);
    // The -Command script for path.
    static QString scriptFor(const QString& path);

private:
    ProcessRunner& m_runner;
    QString m_pinned;
    LogSink m_log;
};
