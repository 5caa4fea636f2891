// Finding, checking, opening and binding the core, against devcore and its build variants.

#include "tests/core/core_test_support.h"
#include "tests/support/app_log_capture.h"

#include "app/core/core_errors.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// Takes library builds through the whole load: find the file, check its digest against the pinned
// list, open it, bind the exports, then run the self-tests. CoreInstall puts a build in place and
// makes bindings; core.loaded() goes through the load in one step, while the other tests call
// initialize() and look at its future. The captured log shows how far a load came, and exports()
// shows which slots were left filled. A script meant to influence the self-tests has to be set
// before the load.
class CoreLoadingTest : public ::testing::Test {
protected:
    CoreInstall core;
    AppLogCapture log;
};

// RTLD_NOLOAD makes dlopen answer with a handle if the library is already in the process and null
// if not, so the question does not itself load the file.
bool loadedInProcess(const QString& path)
{
    void* handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_NOLOAD);
    return handle != nullptr;
}

TEST_F(CoreLoadingTest, CallersDuringOneLoadShareItAndLaterCallsReturnAtOnce)
{
    const QString path = core.install(QStringLiteral(ZYNCORE_PATH));
    auto bindings = core.bindings({ CoreInstall::digestOf(path) });

    Future<bool> first = bindings->initialize();
    // Made while the first load is still running, this call gets the very same future, so the
    // library is searched for and opened once. The single "Loading library" line below confirms
    // it.
    Future<bool> second = bindings->initialize();
    EXPECT_TRUE(second.sameAs(first));
    EXPECT_EQ(log.count(QStringLiteral("[ZynCore] initialize() joined in-flight library load")), 1);
    ASSERT_TRUE(waitUntilReady(first));
    EXPECT_TRUE(first.result());
    EXPECT_TRUE(second.result());
    EXPECT_EQ(log.count(QStringLiteral("[ZynCore] Loading library: data/zyn-rt/libzyncore.so")), 1) << log.dump().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] Library initialization completed (loaded=true elapsed_ms=")));
    EXPECT_EQ(bindings->libraryPath(), path);

    // Emptied so that any line written by the third call would show. Once loaded, initialize()
    // returns a settled future and logs nothing.
    log.clear();
    Future<bool> third = bindings->initialize();
    ASSERT_TRUE(third.isReady());
    EXPECT_TRUE(third.result());
    EXPECT_TRUE(log.lines().isEmpty()) << log.dump().toStdString();
}

TEST_F(CoreLoadingTest, FailedLoadIsForgottenAndTheNextCallSearchesAgain)
{
    // The digest is pinned before the library is in place, so the same bindings can pass the check
    // once it is installed below.
    auto bindings = core.bindings({ CoreInstall::digestOf(QStringLiteral(ZYNCORE_PATH)) });
    Future<bool> missing = bindings->initialize();
    ASSERT_TRUE(waitUntilReady(missing));
    // A missing library is a false result and not an exception; ensureInitialized() is the call
    // that throws when nothing is loaded.
    EXPECT_FALSE(missing.result());
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] Searching for libzyncore.so in 4 paths")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] Library not found in any search path")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] Library initialization completed (loaded=false")));
    try {
        bindings->ensureInitialized();
        ADD_FAILURE() << "ensureInitialized accepted unloaded bindings";
    } catch (const CoreStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("KilnFfiBindings not initialized. Call initialize() first."));
    }

    core.install(QStringLiteral(ZYNCORE_PATH));
    // Made on the same bindings: had the failed future been kept and shared like one in flight,
    // this call would return false again without looking.
    Future<bool> retry = bindings->initialize();
    ASSERT_TRUE(waitUntilReady(retry));
    EXPECT_TRUE(retry.result());
    EXPECT_NO_THROW(bindings->ensureInitialized());
}

TEST_F(CoreLoadingTest, MissingRequiredExportFailsTheLoadAndEmptiesEverySlot)
{
    // This build's own digest is pinned, so it gets past the check and is opened; the load then
    // fails in binding, on the missing zyn_qlog.
    const QString path = core.install(QStringLiteral(ZYNCORE_NO_QLOG_PATH));
    auto bindings = core.bindings({ CoreInstall::digestOf(path) });
    Future<bool> load = bindings->initialize();
    ASSERT_TRUE(waitUntilReady(load));
    EXPECT_FALSE(load.result());
    // The optional rows before zyn_qlog were bound, and then dropped with the rest.
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] Lifecycle state API available")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] Optional runtime contract FFI functions bound")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] Failed to load library: ")));
    EXPECT_TRUE(log.contains(QStringLiteral("zyn_qlog")));
    EXPECT_FALSE(bindings->isInitialized());
    EXPECT_FALSE(bindings->libraryPath().has_value());
    // Binding goes row by row, so some slots were already filled when the required one failed.
    // Every one of them must go back to null, or a wrapper that tests its slot would call into a
    // core whose load has failed.
    const CoreExports& e = bindings->exports();
    EXPECT_EQ(e.zyn_lifecycle_state, nullptr);
    EXPECT_EQ(e.zyn_capabilities, nullptr);
    EXPECT_EQ(e.zyn_runtime_status, nullptr);
    EXPECT_EQ(e.zyn_set_file_log_enabled, nullptr);
    EXPECT_EQ(e.zyn_frs, nullptr);
    // A flag and not a slot, so clearing the pointers alone would not reset it.
    EXPECT_FALSE(e.tunHealthWaitAvailable);
}

TEST_F(CoreLoadingTest, HalfAnOptionalGroupEmptiesTheWholeGroup)
{
    // This build exports the setter without the getter. A group counts as a whole, so the setter
    // that was found is dropped too and the core is treated like an older one without the feature.
    auto bindings = core.loaded(QStringLiteral(ZYNCORE_PARTIAL_UDP_PATH));
    ASSERT_TRUE(bindings);
    EXPECT_EQ(bindings->exports().zyn_set_udp_fail_loud, nullptr); // exported, but its partner is not
    EXPECT_EQ(bindings->exports().zyn_get_udp_fail_loud, nullptr);
    EXPECT_TRUE(
        log.contains(QStringLiteral("[ZynCore] Older core without UDP fail-loud API (zyn_set_udp_fail_loud absent — pre-v2.14.0)")));
    // With its slot empty the wrapper returns -1 and logs that it skipped the call, so callers
    // need not test the slot first.
    EXPECT_EQ(bindings->setUdpFailLoud(true), -1);
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] setUdpFailLoud skipped — pre-v2.14.0 core")));
    // The other groups are untouched.
    EXPECT_TRUE(bindings->exports().hasEmbeddedDaemon());
}

TEST_F(CoreLoadingTest, SelfTestsOfAWellBehavedCore)
{
    auto bindings = core.loaded();
    ASSERT_TRUE(bindings);
    EXPECT_TRUE(bindings->exports().hasInPlaceSwap());
    // For the first two lines a refusal is the pass: the tests name a tag that is not loaded, and
    // a sound core has to answer -1. A port of -1 is likewise right before the daemon has started.
    for (const char* line : {
             "[ZynCore] In-place outbound swap self-test passed: set_active_outbound on unloaded tag returned -1 with expected error text",
             "[ZynCore] Session termination self-test passed: terminate_outbound_sessions on sentinel tag returned -1",
             "[ZynCore] Embedded cored self-test passed: listening_port=-1 pre-start (not running)",
             "[ZynCore] Embedded cored: capabilities-JSON: embedded_supported=true running=false listening_port=null",
             "[ZynCore] All required functions bound successfully (library=data/zyn-rt/libzyncore.so provider_v3_response_validator=true)",
         })
        EXPECT_TRUE(log.contains(QString::fromUtf8(line))) << line << "\n" << log.dump().toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Embedded cored: WARN")));
}

TEST_F(CoreLoadingTest, ACoreThatAcceptsTheSentinelTagLosesInPlaceSwap)
{
    // This build answers 0, success, for a tag that is not loaded, so its swap results can't be
    // relied on. The load still succeeds, but both swap slots are emptied.
    auto bindings = core.loaded(QStringLiteral(ZYNCORE_SENTINEL_PATH));
    ASSERT_TRUE(bindings);
    EXPECT_EQ(bindings->exports().zyn_set_active_outbound, nullptr);
    EXPECT_EQ(bindings->exports().zyn_swap_outbound, nullptr);
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] In-place outbound swap SELF-TEST FAILED: "
                                            "set_active_outbound(__zyn_self_test_unloaded_tag_sentinel__do_not_use__v291) returned 0")))
        << log.dump().toStdString();
    // The swap wrapper reports the missing export as -2, and the request is not looked at by the
    // core.
    EXPECT_EQ(bindings->swapOutbound(QStringLiteral("{}")), -2);
}

TEST_F(CoreLoadingTest, AnUnexpectedSessionTerminationResultNamesTheSentinelTag)
{
    // Scripted before core.loaded(), because the self-tests run during the load. The 5 is logged
    // together with the tag, and the export stays usable.
    core.script({ { "exports", { { "zyn_terminate_outbound_sessions", { { "rc", 5 } } } } } });
    auto bindings = core.loaded();
    ASSERT_TRUE(bindings);
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] Session termination self-test: terminate_outbound_sessions returned 5 for "
                                            "sentinel tag __zyn_self_test_session_term_sentinel_v292")))
        << log.dump().toStdString();
    EXPECT_TRUE(bindings->exports().zyn_terminate_outbound_sessions) << "nothing is disabled";
}

TEST_F(CoreLoadingTest, AnUnexpectedSwapErrorTextOnlyWarns)
{
    // The code is the expected -1 and just the text differs. The code decides whether in-place
    // swap is kept, so this ends in a log line, unlike the build that returned 0.
    core.script({ { "exports", { { "zyn_set_active_outbound", { { "rc", -1 }, { "last_error", "something else entirely" } } } } } });
    auto bindings = core.loaded();
    ASSERT_TRUE(bindings);
    EXPECT_TRUE(bindings->exports().hasInPlaceSwap());
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] In-place outbound swap self-test: set_active_outbound returned -1")));
}

TEST_F(CoreLoadingTest, UnpinnedOrMismatchedLibraryIsRefusedBeforeItIsOpened)
{
    const QString path = core.install(QStringLiteral(ZYNCORE_PATH));
    // The installed file is the same good build in both rows; what changes is the pin list. An
    // empty list means refusal, not that the check is skipped.
    struct Case {
        const char* name;
        QStringList digests;
        const char* reason;
    } cases[] = {
        { "other digest", { QString(64, QLatin1Char('0')) }, "[ZynCore] Library digest pin FAILED (sha256=" },
        { "nothing pinned", {}, "[ZynCore] No core library digest is pinned in this build; refusing to load" },
    };
    for (const Case& c : cases) {
        // Cleared for each row, so the lines of the first refusal can't satisfy the checks of the
        // second.
        log.clear();
        auto bindings = core.bindings(c.digests);
        Future<bool> load = bindings->initialize();
        ASSERT_TRUE(waitUntilReady(load)) << c.name;
        EXPECT_FALSE(load.result()) << c.name;
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.reason))) << c.name << "\n" << log.dump().toStdString();
        EXPECT_TRUE(
            log.contains(QStringLiteral("[ZynCore] refusing to load unsigned or unverifiable DLL (path=data/zyn-rt/libzyncore.so)")))
            << c.name;
        // The refusal has to come before dlopen, since opening a library already runs its
        // initializers. The log and the process itself are both asked.
        EXPECT_FALSE(log.contains(QStringLiteral("[ZynCore] Loading library:"))) << c.name;
        EXPECT_FALSE(loadedInProcess(path)) << c.name;
    }
}

TEST_F(CoreLoadingTest, SearchOrderAndTheFormLogsShow)
{
    const QString preferred = core.install(QStringLiteral(ZYNCORE_PATH), QStringLiteral("data/zyn-rt"));
    // A second, different build goes directly into the executable's folder, the last place in the
    // search order, so finding the first one proves the order.
    core.install(QStringLiteral(ZYNCORE_SENTINEL_PATH), QString());
    CoreLibraryLocator locator(core.executableDir(), core.appDataDir(), &appLog);
    EXPECT_EQ(locator.findCoreLibrary(), preferred);
    // A path under the executable's folder is logged relative to it; one outside is cut to the
    // file name, which keeps system and user folder names out of the log.
    EXPECT_EQ(locator.displayLibraryPath(preferred), QStringLiteral("data/zyn-rt/libzyncore.so"));
    EXPECT_EQ(locator.displayLibraryPath(QStringLiteral("/usr/lib/x86_64-linux-gnu/libzyncore.so")), QStringLiteral("libzyncore.so"));
    // As text this path begins with the executable's folder, but ".." leads out of it, so a plain
    // prefix comparison would show too much.
    EXPECT_EQ(
        locator.displayLibraryPath(core.executableDir() + QStringLiteral("/../elsewhere/libzyncore.so")), QStringLiteral("libzyncore.so"));
    EXPECT_EQ(CoreLibraryLocator::coreSearchDirectories(QStringLiteral("/opt/velmora")),
        (QStringList { QStringLiteral("/opt/velmora/data/zyn-rt"), QStringLiteral("/opt/velmora/data/ui_assets/assets/bin/linux"),
            QStringLiteral("/opt/velmora/data/ui_assets/assets/bin"), QStringLiteral("/opt/velmora") }));

    // Only the per-user folder holds one: found, and logged by its file name alone.
    CoreInstall other;
    // QFile::copy does not create folders, so the target folder has to be made first.
    QDir().mkpath(other.appDataDir() + QStringLiteral("/bin"));
    QFile::copy(QStringLiteral(ZYNCORE_PATH), other.appDataDir() + QStringLiteral("/bin/libzyncore.so"));
    log.clear();
    CoreLibraryLocator userOnly(other.executableDir(), other.appDataDir(), &appLog);
    EXPECT_EQ(userOnly.findCoreLibrary(), other.appDataDir() + QStringLiteral("/bin/libzyncore.so"));
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] Found library at: libzyncore.so")));

    // Nowhere at all: no fallback to the system's own library search.
    CoreInstall empty;
    CoreLibraryLocator none(empty.executableDir(), empty.appDataDir(), &appLog);
    EXPECT_FALSE(none.findCoreLibrary().has_value());
}

} // namespace
