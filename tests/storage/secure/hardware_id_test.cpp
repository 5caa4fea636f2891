// The hardware identifier: the machine-id source, the SMBIOS table parser behind its
// source interface, and the provider's kept-reading rules.

#include "app/platform/firmware_tables.h"
#include "app/storage/secure/hardware_id_provider.h"
#include "app/storage/secure/machine_id_source.h"
#include "app/storage/secure/smbios_uuid_source.h"
#include "tests/support/fake_hardware_id_source.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace {

TEST(MachineIdSource, ReadsTheFirstValidIdAndTellsAbsentFromUnreadable)
{
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("machine-id"));
    const QString second = dir.filePath(QStringLiteral("dbus-machine-id"));
    MachineIdSource source({ first, second });
    EXPECT_EQ(source.readNow().status, HardwareIdStatus::absent);
    EXPECT_EQ(source.readNow().detail, QStringLiteral("machine_id_none"));

    writeFile(second, "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
    HardwareIdRead read = source.readNow();
    EXPECT_EQ(read.status, HardwareIdStatus::ok);
    EXPECT_EQ(read.value, QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4"));
    EXPECT_EQ(read.detail, QStringLiteral("machine_id_ok"));

    writeFile(first, "00000000000000000000000000000000\n");
    EXPECT_EQ(source.readNow().value, QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4"));
    QFile::remove(second);
    EXPECT_EQ(source.readNow().status, HardwareIdStatus::absent);
    writeFile(first, "not an id");
    EXPECT_EQ(source.readNow().status, HardwareIdStatus::absent);

    // A path that exists but cannot be read as a file.
    QDir(dir.path()).mkdir(QStringLiteral("as-directory"));
    MachineIdSource broken({ dir.filePath(QStringLiteral("as-directory")) });
    EXPECT_EQ(broken.readNow().status, HardwareIdStatus::failed);
    EXPECT_EQ(broken.readNow().detail, QStringLiteral("machine_id_load"));
}

TEST(MachineIdSource, TheInstallationsOwnIdReadsTheSameEveryTime)
{
    MachineIdSource source;
    const HardwareIdRead first = source.readNow();
    if (first.status != HardwareIdStatus::ok)
        GTEST_SKIP() << "this machine has no machine id";
    EXPECT_EQ(source.readNow().value, first.value);
    EXPECT_EQ(first.value.size(), 32);
}

// --- SMBIOS ---------------------------------------------------------------------------------

QByteArray structure(quint8 type, const QByteArray& formatted, const QByteArray& strings = QByteArray(2, '\0'))
{
    QByteArray out;
    out.append(char(type));
    out.append(char(4 + formatted.size()));
    out.append('\x10');
    out.append('\x00');
    out.append(formatted);
    out.append(strings);
    return out;
}

QByteArray systemInformation(const QByteArray& uuid, int extra = 9)
{
    // manufacturer, product, version, serial (string numbers), then the UUID at offset 8.
    QByteArray formatted = QByteArray::fromHex("01020304") + uuid + QByteArray(extra, '\x06');
    return structure(1, formatted, QByteArrayLiteral("Maker\0Box\0\0"));
}

QByteArray rawTable(const QByteArray& structures, quint8 major = 3, quint8 minor = 4)
{
    QByteArray raw(8, '\0');
    raw[1] = char(major);
    raw[2] = char(minor);
    const quint32 length = quint32(structures.size());
    for (int i = 0; i < 4; ++i)
        raw[4 + i] = char((length >> (8 * i)) & 0xff);
    return raw + structures;
}

const QByteArray kUuid = QByteArray::fromHex("33221100554477668899aabbccddeeff");

TEST(SmbiosUuid, FormatsTheFirstSystemInformationStructure)
{
    const QByteArray bios = structure(0, QByteArray(20, '\x01'), QByteArrayLiteral("Vendor\0\0"));
    const QByteArray table = rawTable(bios + systemInformation(kUuid) + structure(127, {}));
    EXPECT_EQ(SmbiosUuidSource::parseSmbiosUuid(table), QStringLiteral("00112233-4455-6677-8899-AABBCCDDEEFF"));
}

struct SmbiosCase {
    const char* name;
    QByteArray raw;
};

void PrintTo(const SmbiosCase& row, std::ostream* out)
{
    *out << row.name;
}

class SmbiosNone : public ::testing::TestWithParam<SmbiosCase> { };

TEST_P(SmbiosNone, AnswersNone)
{
    EXPECT_EQ(SmbiosUuidSource::parseSmbiosUuid(GetParam().raw), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Tables, SmbiosNone,
    ::testing::Values(SmbiosCase { "shorter_than_twelve", QByteArray(11, '\0') },
        SmbiosCase { "all_zero", rawTable(systemInformation(QByteArray(16, '\0'))) },
        SmbiosCase { "all_ff", rawTable(systemInformation(QByteArray(16, '\xff'))) },
        SmbiosCase { "system_information_of_24_bytes", rawTable(systemInformation(kUuid, 0)) },
        SmbiosCase { "no_system_information", rawTable(structure(2, QByteArray(10, '\x02')) + structure(127, {})) },
        SmbiosCase { "after_end_of_table", rawTable(structure(127, {}) + systemInformation(kUuid)) },
        SmbiosCase { "declared_length_cuts_it", rawTable(systemInformation(kUuid)).left(20) },
        SmbiosCase { "structure_length_below_four", rawTable(QByteArray::fromHex("0102aaaa") + systemInformation(kUuid)) }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmbiosUuid, OldVersionsAreFormattedTheSameWay)
{
    EXPECT_EQ(SmbiosUuidSource::parseSmbiosUuid(rawTable(systemInformation(kUuid), 2, 4)),
        QStringLiteral("00112233-4455-6677-8899-AABBCCDDEEFF"));
}

class FakeFirmwareTables : public FirmwareTables {
public:
    QByteArray table;
    quint32 sizeAnswer = 0; // 0: the table's size
    quint32 secondAnswer = 0; // 0: the bytes written
    bool throws = false;
    int calls = 0;

    quint32 getSystemFirmwareTable(quint32 provider, quint32 tableId, void* buffer, quint32 size) override
    {
        ++calls;
        if (throws)
            throw std::runtime_error("no firmware call");
        EXPECT_EQ(provider, 0x52534D42u);
        EXPECT_EQ(tableId, 0u);
        if (!buffer)
            return sizeAnswer ? sizeAnswer : quint32(table.size());
        std::memcpy(buffer, table.constData(), qMin<quint32>(size, quint32(table.size())));
        return secondAnswer ? secondAnswer : quint32(table.size());
    }
};

TEST(SmbiosUuidSourceReads, MapEveryOutcomeToOneOfThreeReadings)
{
    FakeFirmwareTables tables;
    SmbiosUuidSource source(tables);
    EXPECT_EQ(source.readSmbiosUuid().detail, QStringLiteral("smbios_none")); // the size call answers 0
    EXPECT_EQ(tables.calls, 1);

    tables.table = rawTable(systemInformation(kUuid));
    const HardwareIdRead ok = source.readSmbiosUuid();
    EXPECT_EQ(ok.status, HardwareIdStatus::ok);
    EXPECT_EQ(ok.value, QStringLiteral("00112233-4455-6677-8899-AABBCCDDEEFF"));
    EXPECT_EQ(ok.detail, QStringLiteral("smbios_ok"));

    tables.secondAnswer = quint32(tables.table.size()) + 1; // the table grew between the calls
    EXPECT_EQ(source.readSmbiosUuid().status, HardwareIdStatus::absent);
    tables.secondAnswer = 0;

    tables.throws = true;
    const HardwareIdRead failed = source.readSmbiosUuid();
    EXPECT_EQ(failed.status, HardwareIdStatus::failed);
    EXPECT_EQ(failed.detail, QStringLiteral("smbios_load"));
}

TEST(HardwareIdSourceOfAPlatform, EachKindReadsItsOwnSource)
{
    FakeFirmwareTables tables;
    tables.table = rawTable(systemInformation(kUuid));
    const std::unique_ptr<HardwareIdSource> smbios = makeHardwareIdSource(HardwareIdSourceKind::smbiosUuid, tables);
    EXPECT_EQ(smbios->via(), QStringLiteral("smbios"));
    const Future<HardwareIdRead> read = smbios->read();
    ASSERT_TRUE(read.isReady());
    EXPECT_EQ(read.result().value, QStringLiteral("00112233-4455-6677-8899-AABBCCDDEEFF"));
    EXPECT_EQ(tables.calls, 2);

    const std::unique_ptr<HardwareIdSource> machineId = makeHardwareIdSource(HardwareIdSourceKind::machineIdFile, tables);
    EXPECT_EQ(machineId->via(), QStringLiteral("machine_id"));
    EXPECT_EQ(tables.calls, 2);
}

TEST(SmbiosUuidSourceReads, ThisMachinesTableMatchesTheKernelsProductUuid)
{
    QFile uuidFile(QStringLiteral("/sys/class/dmi/id/product_uuid"));
    if (!QFile::exists(QStringLiteral("/sys/firmware/dmi/tables/DMI")) || !uuidFile.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "no readable DMI tables on this machine";
    const QString expected = QString::fromLatin1(uuidFile.readAll()).trimmed().toUpper();
    SmbiosUuidSource source(FirmwareTables::system());
    const HardwareIdRead read = source.readSmbiosUuid();
    if (read.status == HardwareIdStatus::failed)
        GTEST_SKIP() << "the DMI tables are not readable here";
    EXPECT_EQ(read.value, expected);
}

// --- the provider ----------------------------------------------------------------------------

class Provider : public VirtualTimeTest {
protected:
    FakeHardwareIdSource source;
};

TEST_F(Provider, AnOkReadingIsKeptAndNeverReadAgain)
{
    HardwareIdProvider provider(source, clock());
    EXPECT_TRUE(provider.readOnce().result().isOk());
    source.readings = { FakeHardwareIdSource::failed() };
    EXPECT_TRUE(provider.readRetrying().result().isOk());
    EXPECT_EQ(source.reads, 1);
    EXPECT_EQ(provider.readOnce().result().via, QStringLiteral("machine_id"));
}

TEST_F(Provider, AnAbsentReadingIsReplacedOnlyByAnOkRetry)
{
    source.readings = { FakeHardwareIdSource::absent(), FakeHardwareIdSource::failed(), FakeHardwareIdSource::ok() };
    HardwareIdProvider provider(source, clock());
    EXPECT_EQ(provider.readOnce().result().status, HardwareIdStatus::absent);
    EXPECT_EQ(provider.readOnce().result().status, HardwareIdStatus::absent);
    EXPECT_EQ(source.reads, 1);
    EXPECT_EQ(provider.readRetrying().result().status, HardwareIdStatus::absent); // a failed retry keeps it
    EXPECT_EQ(provider.readRetrying().result().status, HardwareIdStatus::ok);
    EXPECT_EQ(source.reads, 3);
}

TEST_F(Provider, AFailedReadingIsReplacedByTheNextOne)
{
    source.readings = { FakeHardwareIdSource::failed(), FakeHardwareIdSource::absent() };
    HardwareIdProvider provider(source, clock());
    EXPECT_EQ(provider.readOnce().result().status, HardwareIdStatus::failed);
    EXPECT_EQ(provider.readOnce().result().status, HardwareIdStatus::failed); // readOnce does not read again
    EXPECT_EQ(provider.readRetrying().result().status, HardwareIdStatus::absent);
}

TEST_F(Provider, CallersDuringAPendingReadShareItAndItsElapsedTime)
{
    source.deferred = true;
    HardwareIdProvider provider(source, clock());
    const Future<HardwareIdentity> first = provider.readOnce();
    const Future<HardwareIdentity> second = provider.readRetrying();
    EXPECT_TRUE(first.sameAs(second));
    advance(std::chrono::milliseconds(37));
    source.release();
    ASSERT_TRUE(first.isReady());
    EXPECT_EQ(first.result().elapsedMs, 37);
    EXPECT_EQ(source.reads, 1);
}

// The process-wide provider is made once and outlives the clock that was current then (each
// test installs its own): without a clock of its own it times a read by the clock in force.
TEST(ProviderWithoutAClock, TimesEachReadByTheProcessClockInForce)
{
    FakeHardwareIdSource source;
    source.deferred = true;
    std::optional<HardwareIdProvider> provider;
    {
        ScopedVirtualClock madeUnder;
        provider.emplace(source);
    }
    ScopedVirtualClock current;
    const Future<HardwareIdentity> read = provider->readOnce();
    current.clock.advance(std::chrono::milliseconds(250));
    source.release();
    ASSERT_TRUE(read.isReady());
    EXPECT_EQ(read.result().elapsedMs, 250);
}

} // namespace
