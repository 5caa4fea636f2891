#include "app/platform/powershell_signature_verifier.h"

#include "app/runtime/app_error.h"

namespace {

// PowerShell reads these as double quotes too, so each one could end the string early.
constexpr char16_t kLeftDoubleQuote = 0x201C;
constexpr char16_t kRightDoubleQuote = 0x201D;
constexpr char16_t kLowDoubleQuote = 0x201E;

} // namespace

PowerShellSignatureVerifier::PowerShellSignatureVerifier(ProcessRunner& runner, QString pinnedThumbprint, LogSink log)
    : m_runner(runner)
    , m_pinned(pinnedThumbprint.trimmed().toCaseFolded())
    , m_log(std::move(log))
{
}

QString PowerShellSignatureVerifier::escapeForDoubleQuotes(const QString& path)
{
    QString out;
    out.reserve(path.size() + 8);
    for (const QChar c : path) {
        if (c == QLatin1Char('`'))
            out += QStringLiteral("``");
        else if (c == QLatin1Char('$') || c == QLatin1Char('"') || c.unicode() == kLeftDoubleQuote || c.unicode() == kRightDoubleQuote
            || c.unicode() == kLowDoubleQuote)
            out += QLatin1Char('`') + c;
        else
            out += c;
    }
    return out;
}

QString PowerShellSignatureVerifier::scriptFor(const QString& path)
{
    return QStringLiteral("$s = Get-AuthenticodeSignature \"") + escapeForDoubleQuotes(path)
        + QStringLiteral("\"; Write-Output \"$($s.Status)|$($s.SignerCertificate.Thumbprint)\"");
}

Future<bool> PowerShellSignatureVerifier::verify(const QString& path, const QString& shownPath)
{
    const QStringList arguments { QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-ExecutionPolicy"),
        QStringLiteral("Bypass"), QStringLiteral("-Command"), scriptFor(path) };
    Future<ProcessResult> run;
    try {
        run = m_runner.run(QStringLiteral("powershell"), arguments);
    } catch (...) {
        run = Future<ProcessResult>::failed(std::current_exception());
    }
    Completer<bool> verdict;
    run.onReady([run, verdict, shownPath, pinned = m_pinned, log = m_log]() mutable {
        try {
            const ProcessResult result = run.result();
            if (result.exitCode != 0) {
                log(QStringLiteral("[ZynCore] DLL signature check: PowerShell exit ") + QString::number(result.exitCode)
                    + QStringLiteral(": ") + result.standardError.trimmed());
                verdict.complete(false);
                return;
            }
            const QStringList parts = result.standardOutput.trimmed().split(QLatin1Char('|'));
            const QString status = parts.isEmpty() ? QString() : parts.at(0).trimmed();
            const QString thumb = parts.size() < 2 ? QString() : parts.at(1).trimmed().toCaseFolded();
            if (!pinned.isEmpty()) {
                if ((status == QLatin1String("Valid") || status == QLatin1String("UnknownError")) && thumb == pinned) {
                    log(QStringLiteral("[ZynCore] DLL signature pin OK (status=") + status + QStringLiteral(" path=") + shownPath
                        + QLatin1Char(')'));
                    verdict.complete(true);
                } else {
                    log(QStringLiteral("[ZynCore] DLL signature pin FAILED (status=") + status + QStringLiteral(" thumb=") + thumb
                        + QStringLiteral(" expected=") + pinned + QStringLiteral(" path=") + shownPath + QLatin1Char(')'));
                    verdict.complete(false);
                }
                return;
            }
            if (status == QLatin1String("Valid")) {
                log(QStringLiteral("[ZynCore] DLL signature valid (CA-trust mode) (path=") + shownPath + QLatin1Char(')'));
                verdict.complete(true);
            } else {
                log(QStringLiteral("[ZynCore] DLL signature status: ") + status);
                verdict.complete(false);
            }
        } catch (...) {
            log(QStringLiteral("[ZynCore] DLL signature check unavailable: ") + describeException(std::current_exception()));
            verdict.complete(false);
        }
    });
    return verdict.future();
}
