#include "app/identity/device_id_rules.h"
#include "app/identity/device_name.h"
#include "app/identity/key_operation_wire.h"
#include "app/identity/os_version.h"

#include "tests/support/known_answer_vectors.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceIdRules, CleansControlCharactersAndBlanks)
{
    EXPECT_EQ(DeviceIdRules::cleanDeviceId(QStringLiteral("  ab\ncd\u007f\t\n")), QStringLiteral("abcd"));
    EXPECT_EQ(DeviceIdRules::cleanDeviceId(QStringLiteral("5d41402a\n")), QStringLiteral("5d41402a"));
    EXPECT_EQ(DeviceIdRules::cleanDeviceId(QStringLiteral("a\u0085b")), QStringLiteral("a\u0085b"));
}

TEST(DeviceIdRules, KnowsFirmwarePlaceholderUuids)
{
    for (const char* uuid : { "03000200-0400-0500-0006-000700080009", " 00020003-0004-0005-0006-000700080009 ",
             "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF" })
        EXPECT_TRUE(DeviceIdRules::isPlaceholderHardwareUuid(QString::fromLatin1(uuid))) << uuid;
    for (const char* uuid : { "", "4C4C4544-0042-3510-8048-B4C04F564433", "0000000", "3d1219c7c4c5404aaa1f6d2a48adfda4" })
        EXPECT_FALSE(DeviceIdRules::isPlaceholderHardwareUuid(QString::fromLatin1(uuid))) << uuid;
}

TEST(DeviceIdRules, DerivesTheIdentifiersOfTheVectors)
{
    const Json cases = loadVectors(QStringLiteral("identity/vectors.json"))["device_ids"];
    ASSERT_EQ(cases.size(), 4u);
    for (const Json& c : cases)
        EXPECT_EQ(DeviceIdRules::derivedDeviceId(text(c["uuid"]), text(c["hardware_hash"])), text(c["device_id"])) << c.dump();
}

TEST(DeviceIdRules, MakesCanonicalVersion4Uuids)
{
    const QString a = DeviceIdRules::randomUuid();
    EXPECT_TRUE(KeyOperationWire::isCanonicalUuid(a)) << a.toStdString();
    EXPECT_EQ(a[14], QLatin1Char('4'));
    EXPECT_TRUE(QStringLiteral("89ab").contains(a[19]));
    EXPECT_NE(a, DeviceIdRules::randomUuid());
}

TEST(OsVersion, ReadsTheDistributionAndKernel)
{
    const OsVersion debian = OsVersion::fromTexts(QStringLiteral("Debian GNU/Linux 12 (bookworm)"), QStringLiteral("6.1.0-18-amd64"));
    EXPECT_EQ(debian.major, 6);
    EXPECT_EQ(debian.minor, 1);
    EXPECT_EQ(debian.build, 0);
    EXPECT_EQ(debian.fingerprintText(), QStringLiteral("Debian GNU/Linux 12 (bookworm) Build 6.1.0-18-amd64"));
    EXPECT_EQ(debian.shortProductName(), QStringLiteral("Debian GNU/Linux 12"));

    EXPECT_EQ(OsVersion::fromTexts(QStringLiteral("Ubuntu 22.04.3 LTS"), QStringLiteral("5.15")).shortProductName(),
        QStringLiteral("Ubuntu 22.04.3"));
    EXPECT_EQ(OsVersion::fromTexts(QStringLiteral("Arch Linux"), QString()).shortProductName(), QStringLiteral("Arch Linux"));
    const OsVersion unknown = OsVersion::fromTexts(QString(), QStringLiteral("garbage"));
    EXPECT_EQ(unknown.major, 0);
    EXPECT_EQ(unknown.fingerprintText(), QString());
    EXPECT_EQ(OsVersion::fromTexts(QStringLiteral("Arch Linux"), QString()).fingerprintText(), QStringLiteral("Arch Linux"));
    // The process's own reading stays the same.
    EXPECT_EQ(&OsVersion::current(), &OsVersion::current());
}

TEST(DeviceName, JoinsProductAndMachineNameWithTheLinuxFallback)
{
    EXPECT_EQ(DeviceName::compose(QStringLiteral("Debian GNU/Linux 12"), QStringLiteral("pc-01.example.org"), QStringLiteral("pc-01")),
        QStringLiteral("Debian GNU/Linux 12 pc-01.example.org"));
    EXPECT_EQ(DeviceName::compose(QStringLiteral("Debian GNU/Linux 12"), QString(), QStringLiteral("pc-01")),
        QStringLiteral("Debian GNU/Linux 12 pc-01"));
    EXPECT_EQ(DeviceName::compose(QString(), QString(), QStringLiteral("pc-01")), QStringLiteral("pc-01"));
    EXPECT_EQ(DeviceName::compose(QString(), QString(), QStringLiteral("localhost")), QStringLiteral("Linux PC"));
    EXPECT_EQ(DeviceName::fallback(QStringLiteral("pc-01")), QStringLiteral("Linux PC pc-01"));
}

} // namespace
