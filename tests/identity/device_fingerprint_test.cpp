#include "app/identity/device_fingerprint.h"

#include "app/platform/connectivity_source.h"
#include "app/runtime/app_error.h"

#include "tests/support/fake_host_facts.h"
#include "tests/support/known_answer_vectors.h"

#include <gtest/gtest.h>

namespace {

class FakeConnectivity final : public ConnectivitySource {
public:
    QStringList kinds;
    bool fails = false;
    QStringList activeConnectionKinds() override
    {
        if (fails)
            throw AppError(QStringLiteral("connectivity_unavailable"), QStringLiteral("no backend"));
        return kinds;
    }
};

class CountingHostFacts final : public FakeHostFacts {
public:
    mutable int machineIdReads = 0;
    std::optional<QString> machineId() const override
    {
        ++machineIdReads;
        return machineIdValue;
    }
};

struct Rig {
    CountingHostFacts host;
    FakeConnectivity connectivity;
    std::optional<QSize> view;
    int offset = 8 * 3600;
    DeviceFingerprint fingerprint { DeviceFingerprint::Dependencies {
        &host,
        &connectivity,
        [] { return OsVersion::fromTexts(QStringLiteral("Debian GNU/Linux 12 (bookworm)"), QStringLiteral("6.1.0-18-amd64")); },
        [this] { return offset; },
        [] { return QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China); },
        [this] { return view; },
    } };
};

TEST(DeviceFingerprint, WritesTheZoneOffsetAsASignedDuration)
{
    struct Case {
        int seconds;
        const char* text;
    };
    for (const Case& c : { Case { 8 * 3600, "8:00:00.000000" }, Case { -5 * 3600, "-5:00:00.000000" },
             Case { 5 * 3600 + 1800, "5:30:00.000000" }, Case { 0, "0:00:00.000000" }, Case { 5 * 3600 + 45 * 60, "5:45:00.000000" },
             Case { -(3 * 3600 + 1800), "-3:30:00.000000" }, Case { 14 * 3600, "14:00:00.000000" } })
        EXPECT_EQ(DeviceFingerprint::formatUtcOffset(c.seconds), QLatin1String(c.text)) << c.seconds;
}

TEST(DeviceFingerprint, NamesTheNetworkByPrecedence)
{
    struct Case {
        QStringList kinds;
        const char* type;
    };
    for (const Case& c :
        { Case { { QStringLiteral("wifi"), QStringLiteral("vpn") }, "vpn" }, Case { { QStringLiteral("bluetooth") }, "unknown" },
            Case { {}, "none" }, Case { { QStringLiteral("ethernet"), QStringLiteral("none") }, "none" },
            Case { { QStringLiteral("mobile"), QStringLiteral("ethernet") }, "cellular" },
            Case { { QStringLiteral("ethernet") }, "ethernet" }, Case { { QStringLiteral("other") }, "unknown" } })
        EXPECT_EQ(DeviceFingerprint::networkTypeOf(c.kinds), QLatin1String(c.type)) << c.kinds.join(QLatin1Char(',')).toStdString();
}

TEST(DeviceFingerprint, CollectsWhatTheMachineHasAndSkipsWhatItLacks)
{
    Rig rig;
    rig.host.machineIdValue = QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4");
    rig.view = QSize(2560, 1440);
    const DeviceFingerprintData data = rig.fingerprint.collect();
    const Json vector = loadVectors(QStringLiteral("identity/vectors.json"))["device_ids"][0];
    ASSERT_EQ(vector["machine_id"], "3d1219c7c4c5404aaa1f6d2a48adfda4");
    EXPECT_EQ(data.hardwareId, text(vector["hardware_hash"]));
    EXPECT_EQ(data.osVersion, QStringLiteral("Debian GNU/Linux 12 (bookworm) Build 6.1.0-18-amd64"));
    EXPECT_EQ(data.timezone, QStringLiteral("8:00:00.000000"));
    EXPECT_EQ(data.language, QStringLiteral("zh_Hans_CN"));
    EXPECT_EQ(data.screenResolution, QStringLiteral("2560x1440"));
    rig.fingerprint.collect();
    EXPECT_EQ(rig.host.machineIdReads, 1); // read once per process

    Rig bare;
    bare.view = QSize(0, 768);
    const Json json = bare.fingerprint.collect().toJson();
    EXPECT_EQ(json.value("device_hardware_id", ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(json.contains("screen_resolution"));
    EXPECT_EQ(json["is_emulator"], false);
    EXPECT_EQ(json["is_rooted"], false);
}

TEST(DeviceFingerprint, TurnsAConnectivityFailureIntoNoNetworkType)
{
    Rig rig;
    rig.connectivity.kinds = { QStringLiteral("wifi") };
    EXPECT_EQ(compactJsonStd(rig.fingerprint.collectNetworkFacts().toJson()), R"({"network_type":"wifi"})");
    rig.connectivity.fails = true;
    EXPECT_EQ(compactJsonStd(rig.fingerprint.collectNetworkFacts().toJson()), "{}");
}

TEST(DeviceFingerprint, WritesLanguageTagsAndResolutions)
{
    EXPECT_EQ(DeviceFingerprint::languageTag(QStringLiteral("en"), QString(), QStringLiteral("US")), QStringLiteral("en_US"));
    EXPECT_EQ(DeviceFingerprint::languageTag(QStringLiteral("de"), QString(), QString()), QStringLiteral("de"));
    EXPECT_EQ(DeviceFingerprint::formatResolution(1920.9, 1080.2), QStringLiteral("1920x1080"));
    EXPECT_FALSE(DeviceFingerprint::formatResolution(-1, 1080));
}

TEST(DeviceFingerprint, HashesTheStoredIdentifiersCodeUnitsAsTheyAre)
{
    struct Case {
        QString stored;
        const char* hash;
    };
    // A braced GUID as Windows stores it, not reduced to its digits; a unit beyond one byte
    // is taken as its low byte ("a", U+00E9, U+20AC: 61 E9 AC).
    for (const Case& c : { Case { QStringLiteral("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"),
                               "24a913c84b7ed53f7bcd7c330427d9547abe94e5aa2ab211d23c936be8c05db3" },
             Case { QString::fromUtf16(u"a\u00e9\u20ac"), "3140067cf6d1598c1722fe4bb897d7d6f93fd53ad54ed565df26227a716e2fb0" } }) {
        Rig rig;
        rig.host.machineIdValue = c.stored;
        EXPECT_EQ(rig.fingerprint.hardwareIdHash(), std::optional<QString>(QLatin1String(c.hash))) << c.stored.toStdString();
    }
}

} // namespace
