#include "app/runtime/virtual_clock.h"
#include "app/telemetry/crash_dump_enc.h"
#include "app/telemetry/crash_report_service.h"
#include "app/transport/developer_configuration.h"
#include "tests/support/await_task.h"
#include "tests/support/child_process.h"
#include "tests/support/dev_service_api_client.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fake_secret_bytes_store.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <csignal>
#include <dlfcn.h>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace {

// Crash records and the core's native dumps reach the service double as "client.crash.report",
// and stay or go as its acceptance answers.
class CrashDevserviceTest : public DevServiceSuite<TempAppDataTest, 26> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        service->control(QStringLiteral("DELETE"), QStringLiteral("/control/crash-reports"));
        client = std::make_unique<DevServiceApiClient>(*service, QStringLiteral("dev-crash-") + QString::number(++devices));
        ASSERT_TRUE(client->signedIn());
        ASSERT_TRUE(client->bootstrap());
        // Real time for the network; the service's own clock only for file ages.
        clock.setWallTime(QDateTime::currentDateTimeUtc().addSecs(10));
        CrashReportService::Dependencies deps;
        deps.clock = &clock;
        deps.supportDirectory = [this] { return dataDir(); };
        deps.tunnelConnected = [] { return Future<bool>::ready(false); };
        deps.breadcrumbs = [] { return QString(); };
        deps.deviceId = [] { return QStringLiteral("dev-crash"); };
        deps.osVersion = [] { return QStringLiteral("Debian GNU/Linux 12"); };
        deps.send = [this](Json map) { return client->api().sendCrashReport(std::move(map)); };
        deps.dumps = &dumps;
        crashes = std::make_unique<CrashReportService>(deps);
    }

    static Json reports() { return service->control(QStringLiteral("GET"), QStringLiteral("/control/crash-reports"))["reports"]; }
    static void accept(const char* acceptance)
    {
        service->control(QStringLiteral("POST"), QStringLiteral("/control/crash-reports"), Json { { "acceptance", acceptance } });
    }
    QStringList dumpNames() const { return QDir(path(QStringLiteral("zyn_crash"))).entryList(QDir::Files, QDir::Name); }

    static int devices;
    VirtualClock clock;
    FakeSecretBytesStore store;
    CrashDumpEnc dumps { &store };
    std::unique_ptr<DevServiceApiClient> client;
    std::unique_ptr<CrashReportService> crashes;
};

int CrashDevserviceTest::devices = 0;

TEST_F(CrashDevserviceTest, ACoreThatCrashedInAChildLeavesADumpTheNextStartSealsAndUploads)
{
    void* core = dlopen(ZYNCORE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(core, nullptr) << dlerror();
    auto setCrashDir = reinterpret_cast<int32_t (*)(const char*)>(dlsym(core, "zyn_set_crash_dir"));
    auto segfault = reinterpret_cast<void (*)()>(dlsym(core, "zyn_debug_segfault"));
    ASSERT_TRUE(setCrashDir && segfault);
    const QByteArray crashDir = awaitFuture(crashes->nativeCrashDir()).toUtf8();

    testsupport::ChildProcess child([&] {
        // The core hands the signal on to the handler it found, as in a client without one
        // (AddressSanitizer's would turn the death into an exit code).
        ::signal(SIGSEGV, SIG_DFL);
        if (setCrashDir(crashDir.constData()) != 0)
            return 3;
        segfault();
        return 4;
    });
    const std::optional<int> status = child.wait(20s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << "the child ended with " << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGSEGV);
    const QStringList left = dumpNames();
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(left[0].startsWith(QStringLiteral("signal-crash-")) && left[0].endsWith(QStringLiteral(".txt"))) << left[0].toStdString();

    awaitTaskReal(crashes->processNativeDumps(), 60000);
    EXPECT_TRUE(dumpNames().isEmpty()) << "sealed, accepted and deleted";
    const Json got = reports();
    ASSERT_EQ(got.size(), 1u) << got.dump();
    const Json& params = got[0]["params"];
    const QString stem = left[0].left(left[0].size() - 4);
    EXPECT_EQ(params["crash_id"], stem.toStdString());
    EXPECT_EQ(params["crash_type"], "native_signal");
    EXPECT_NE(params["stack_trace"].get<std::string>().find("signal: 11 (SIGSEGV)"), std::string::npos) << params.dump();
    EXPECT_EQ(params["extra_data"]["dump_file"], (stem + QStringLiteral(".enc")).toStdString());
    EXPECT_EQ(params["os_type"], "linux");
    EXPECT_FALSE(params.contains("device_id"));
    EXPECT_FALSE(params.contains("timestamp"));
}

TEST_F(CrashDevserviceTest, RecordsAndDumpsStayUntilTheServiceAcceptsThem)
{
    ASSERT_TRUE(awaitTaskReal(crashes->recordCrash(QStringLiteral("zone_error"), QStringLiteral("boom"), QStringLiteral("at main"))));
    const QByteArray key(32, 'd');
    store.values.insert(QStringLiteral("security_crash_dump_key"), key);
    {
        QFile plain(QDir(awaitFuture(crashes->nativeCrashDir())).filePath(QStringLiteral("kiln-panic-1.txt")));
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        plain.write("zyncore panic\n");
        plain.flush();
        ASSERT_TRUE(plain.setFileTime(clock.wallNow().addSecs(-10), QFileDevice::FileModificationTime));
    }
    for (const char* refusal : { "retryable", "reject" }) {
        SCOPED_TRACE(refusal);
        accept(refusal);
        awaitTaskReal(crashes->uploadPending(), 60000);
        awaitTaskReal(crashes->processNativeDumps(), 60000);
        EXPECT_EQ(crashes->listReports().size(), 1);
        EXPECT_EQ(dumpNames(), QStringList { QStringLiteral("kiln-panic-1.enc") });
    }
    EXPECT_EQ(reports().size(), 4u);
    accept("accept");
    awaitTaskReal(crashes->uploadPending(), 60000);
    awaitTaskReal(crashes->processNativeDumps(), 60000);
    EXPECT_TRUE(crashes->listReports().isEmpty());
    EXPECT_TRUE(dumpNames().isEmpty());
    const Json got = reports();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4]["params"]["crash_type"], "zone_error");
    EXPECT_EQ(got[4]["params"]["crash_message"], "boom");
    EXPECT_EQ(got[5]["params"]["crash_type"], "native_kiln_panic");
}

} // namespace
