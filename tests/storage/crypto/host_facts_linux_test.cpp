#include "app/platform/host_facts.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

namespace {

TEST(LinuxHostFacts, FactsAreStableAndWellFormed)
{
    HostFacts& facts = HostFacts::system();
    if (QFile::exists(QStringLiteral("/etc/machine-id"))) {
        const std::optional<QString> id = facts.machineId();
        ASSERT_TRUE(id.has_value());
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(*id).hasMatch()) << qPrintable(*id);
    }
    EXPECT_EQ(facts.machineId(), facts.machineId());
    EXPECT_EQ(facts.hostName(), facts.hostName());
    EXPECT_EQ(facts.osVersionText(), facts.osVersionText());
    ASSERT_TRUE(facts.osVersionText().has_value());
    EXPECT_EQ(facts.homeDirectory(), qEnvironmentVariable("HOME"));
}

TEST(LinuxHostFacts, MachineIdTextIsThirtyTwoLowerCaseHexDigitsNotAllZero)
{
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
    qputenv("HOME", "");
    EXPECT_EQ(HostFacts::system().homeDirectory(), std::nullopt);
    qputenv("HOME", previous);
}

} // namespace
