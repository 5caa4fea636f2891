/*
 * Compares the host facts with what Linux itself reports, read through separate file and system
 * calls. Facts a machine may lack, such as the machine id file, are checked when present. The last
 * test changes HOME for the process and puts it back.
 */
#include "app/platform/host_facts.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <sys/utsname.h>
#include <unistd.h>

namespace {

// The facts as the system files and calls give them, read here without the code under test.
QString fileText(const char* path)
{
    // An unreadable file gives an empty string, which the callers treat as nothing to compare
    // with.
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(LinuxHostFacts, FactsAreTheSystemsOwn)
{
    HostFacts& facts = HostFacts::system();
    const QString machineIdFile = fileText("/etc/machine-id").trimmed();
    if (!machineIdFile.isEmpty()) {
        const std::optional<QString> id = facts.machineId();
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(*id, machineIdFile.toLower());
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(*id).hasMatch()) << qPrintable(*id);
    }

    // gethostname need not end a cut-off name with a zero; the zeroed buffer and the size less one
    // guarantee it.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(facts.hostName(), QString::fromLocal8Bit(host));

    // The distribution's name and version, not the kernel's.
    const std::optional<QString> os = facts.osVersionText();
    ASSERT_TRUE(os.has_value());
    // Multi-line mode lets ^ and $ match at each line of the file, and the capture leaves out the
    // optional quotes.
    const QRegularExpressionMatch pretty
        = QRegularExpression(QStringLiteral("^PRETTY_NAME=\"?([^\"\n]*)\"?$"), QRegularExpression::MultilineOption)
              .match(fileText("/etc/os-release"));
    if (pretty.hasMatch()) {
        EXPECT_EQ(*os, pretty.captured(1));
    }
    utsname kernel {};
    ASSERT_EQ(::uname(&kernel), 0);
    EXPECT_FALSE(os->contains(QString::fromLatin1(kernel.release))) << qPrintable(*os);

    EXPECT_EQ(facts.homeDirectory(), qEnvironmentVariable("HOME"));
}

TEST(LinuxHostFacts, MachineIdTextIsThirtyTwoLowerCaseHexDigitsNotAllZero)
{
    // The hyphenated row is also 32 characters long, so length alone does not decide: hyphens are
    // not hex digits.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        { "3d1219c7c4c5404aaa1f6d2a48adfda4", true },
        { "0123456789abcdef0123456789abcdef", true },
        { "00000000000000000000000000000001", true },
        { "00000000000000000000000000000000", false },
        { "3d1219c7c4c5404aaa1f6d2a48adfda", false }, // 31
        { "3d1219c7c4c5404aaa1f6d2a48adfda40", false }, // 33
        { "3D1219C7C4C5404AAA1F6D2A48ADFDA4", false }, // callers lower-case first
        { "3d1219c7c4c5404aaa1f6d2a48adfdg4", false },
        { "3d1219c7-c4c5-404a-aa1f-6d2a48ad", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isMachineIdText(QString::fromLatin1(c.text)), c.valid) << c.text;
}

TEST(LinuxHostFacts, EmptyHomeIsNone)
{
    const QByteArray previous = qgetenv("HOME");
    // HOME is set but empty here, which must read the same as no home directory.
    qputenv("HOME", "");
    EXPECT_EQ(HostFacts::system().homeDirectory(), std::nullopt);
    qputenv("HOME", previous);
}

} // namespace
