// The two forms of the core library check: the Linux digest pin, and the PowerShell
// signature check of the Windows build run against a fake process runner.

#include "app/platform/pinned_digest_verifier.h"
#include "app/platform/powershell_signature_verifier.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QTemporaryDir>

namespace {

constexpr char kPinned[] = "0123456789ABCDEF0123456789ABCDEF01234567";

struct Verdict {
    bool accepted = false;
    QStringList log;
};

Verdict runPowerShell(FakeProcessRunner& runner, const QString& pinned, const QString& path = QStringLiteral("C:\\app\\zyncore.dll"))
{
    Verdict v;
    PowerShellSignatureVerifier verifier(runner, pinned, [&v](const QString& line) { v.log << line; });
    Future<bool> f = verifier.verify(path, QStringLiteral("zyncore.dll"));
    EXPECT_TRUE(f.isReady());
    v.accepted = f.result();
    return v;
}

// Reads a PowerShell double-quoted string back: a backtick takes the next character as
// it stands; an unescaped double quote of any form ends the string.
std::optional<QString> readDoubleQuoted(const QString& script, qsizetype from)
{
    const QString quotes = QStringLiteral("\"\u201C\u201D\u201E");
    QString out;
    for (qsizetype i = from; i < script.size(); ++i) {
        const QChar c = script.at(i);
        if (c == QLatin1Char('`') && i + 1 < script.size()) {
            out += script.at(++i);
            continue;
        }
        if (quotes.contains(c))
            return out;
        if (c == QLatin1Char('$'))
            return std::nullopt; // an unescaped dollar would expand
        out += c;
    }
    return std::nullopt;
}

TEST(PowerShellSignatureVerifierTest, PinModeOutcomes)
{
    struct Case {
        const char* name;
        int exitCode;
        const char* output;
        bool accepted;
        const char* logPart;
    } cases[] = {
        { "unknown error, pin in other case", 0, "UnknownError|0123456789abcdef0123456789abcdef01234567\r\n", true,
            "[ZynCore] DLL signature pin OK (status=UnknownError path=zyncore.dll)" },
        { "valid, pin with blanks", 0, "  Valid | 0123456789ABCDEF0123456789ABCDEF01234567 ", true,
            "[ZynCore] DLL signature pin OK (status=Valid" },
        { "valid, other signer", 0, "Valid|FFFF456789ABCDEF0123456789ABCDEF01234567", false,
            "[ZynCore] DLL signature pin FAILED (status=Valid thumb=ffff" },
        { "not signed", 0, "NotSigned|", false, "[ZynCore] DLL signature pin FAILED (status=NotSigned thumb= expected=" },
        { "no separator", 0, "Valid", false, "thumb= expected=0123456789abcdef0123456789abcdef01234567" },
        { "powershell failed", 1, "", false, "[ZynCore] DLL signature check: PowerShell exit 1: access denied" },
    };
    for (const Case& c : cases) {
        FakeProcessRunner runner;
        runner.result = { c.exitCode, false, QByteArray(c.output), QByteArrayLiteral("  access denied \n") };
        const Verdict v = runPowerShell(runner, QString::fromLatin1(kPinned));
        EXPECT_EQ(v.accepted, c.accepted) << c.name;
        ASSERT_EQ(v.log.size(), 1) << c.name;
        EXPECT_TRUE(v.log.first().startsWith(QString::fromUtf8(c.logPart)) || v.log.first().contains(QString::fromUtf8(c.logPart)))
            << c.name << ": " << v.log.first().toStdString();
    }
}

TEST(PowerShellSignatureVerifierTest, WithoutAPinOnlyAValidSignatureCounts)
{
    FakeProcessRunner runner;
    runner.result = { 0, false, QByteArrayLiteral("Valid|ABC"), {} };
    Verdict v = runPowerShell(runner, QStringLiteral("  "));
    EXPECT_TRUE(v.accepted);
    EXPECT_EQ(v.log, QStringList { QStringLiteral("[ZynCore] DLL signature valid (CA-trust mode) (path=zyncore.dll)") });

    runner.result = { 0, false, QByteArrayLiteral("UnknownError|ABC"), {} };
    v = runPowerShell(runner, QString());
    EXPECT_FALSE(v.accepted);
    EXPECT_EQ(v.log, QStringList { QStringLiteral("[ZynCore] DLL signature status: UnknownError") });
}

TEST(PowerShellSignatureVerifierTest, AProgramThatCannotStartCountsAsUnverified)
{
    FakeProcessRunner runner;
    runner.cannotStart = true;
    const Verdict v = runPowerShell(runner, QString::fromLatin1(kPinned));
    EXPECT_FALSE(v.accepted);
    ASSERT_EQ(v.log.size(), 1);
    EXPECT_TRUE(v.log.first().startsWith(QStringLiteral("[ZynCore] DLL signature check unavailable: "))) << v.log.first().toStdString();
}

TEST(PowerShellSignatureVerifierTest, CraftedPathsReachPowerShellAsThatVeryPath)
{
    const QStringList paths {
        QStringLiteral("C:\\Program Files\\Velmora\\zyncore.dll"),
        QStringLiteral("C:\\tmp\\$env:USERPROFILE\\zyncore.dll"),
        QStringLiteral("C:\\tmp\\a\"; Remove-Item -Recurse C:\\; \"b\\zyncore.dll"),
        QStringLiteral("C:\\tmp\\`$(calc)`\\zyncore.dll"),
        QStringLiteral("C:\\tmp\\\u201C; Start-Process calc; \u201D\\zyncore.dll"),
        QStringLiteral("C:\\tmp\\\u201E$(calc)\\zyncore.dll"),
        QStringLiteral("C:\\tmp\\trailing`"),
    };
    for (const QString& path : paths) {
        FakeProcessRunner runner;
        runner.result = { 0, false, QByteArrayLiteral("Valid|") + kPinned, {} };
        runPowerShell(runner, QString::fromLatin1(kPinned), path);
        ASSERT_EQ(runner.calls.size(), 1);
        const auto& call = runner.calls.first();
        EXPECT_EQ(call.program, QStringLiteral("powershell"));
        ASSERT_EQ(call.arguments.size(), 6);
        EXPECT_EQ(call.arguments.mid(0, 5),
            (QStringList { QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-ExecutionPolicy"),
                QStringLiteral("Bypass"), QStringLiteral("-Command") }));
        const QString script = call.arguments.at(5);
        const QString head = QStringLiteral("$s = Get-AuthenticodeSignature \"");
        ASSERT_TRUE(script.startsWith(head)) << script.toStdString();
        const std::optional<QString> parsed = readDoubleQuoted(script, head.size());
        ASSERT_TRUE(parsed.has_value()) << script.toStdString();
        EXPECT_EQ(*parsed, path) << script.toStdString();
        EXPECT_TRUE(script.endsWith(QStringLiteral("; Write-Output \"$($s.Status)|$($s.SignerCertificate.Thumbprint)\"")));
    }
    EXPECT_EQ(PowerShellSignatureVerifier::escapeForDoubleQuotes(QStringLiteral("a`$\"\u201C\u201D\u201Eb")),
        QStringLiteral("a```$`\"`\u201C`\u201D`\u201Eb"));
}

class PinnedDigestVerifierTest : public ::testing::Test {
protected:
    QString writeFile(const QByteArray& content)
    {
        const QString path = m_dir.filePath(QStringLiteral("libzyncore.so"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
        return path;
    }
    bool verify(const QStringList& digests, const QString& path, QStringList* log = nullptr)
    {
        QStringList lines;
        PinnedDigestVerifier verifier(digests, [&lines](const QString& line) { lines << line; });
        Future<bool> f = verifier.verify(path, QStringLiteral("data/zyn-rt/libzyncore.so"));
        EXPECT_TRUE(waitUntilReady(f));
        if (log)
            *log = lines;
        return f.result();
    }
    QTemporaryDir m_dir;
};

TEST_F(PinnedDigestVerifierTest, AcceptsOnlyAPinnedDigest)
{
    const QByteArray content("\x7f"
                             "ELF not really a library");
    const QString path = writeFile(content);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    EXPECT_TRUE(verify({ digest.toUpper() }, path));
    QStringList log;
    EXPECT_FALSE(verify({ QString(64, QLatin1Char('a')) }, path, &log));
    EXPECT_EQ(log,
        QStringList {
            QStringLiteral("[ZynCore] Library digest pin FAILED (sha256=") + digest + QStringLiteral(" path=data/zyn-rt/libzyncore.so)") });
    EXPECT_FALSE(verify({}, path, &log));
    EXPECT_FALSE(verify({ QStringLiteral("  ") }, path));
    EXPECT_FALSE(verify({ digest }, m_dir.filePath(QStringLiteral("missing.so")), &log));
    EXPECT_EQ(log, QStringList { QStringLiteral("[ZynCore] Library digest check unavailable: cannot read data/zyn-rt/libzyncore.so") });
}

} // namespace
