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

TEST(LinuxHostFacts, EmptyHomeIsNone)
{
    const QByteArray previous = qgetenv("HOME");
    qputenv("HOME", "");
    EXPECT_EQ(HostFacts::system().homeDirectory(), std::nullopt);
    qputenv("HOME", previous);
}

} // namespace
