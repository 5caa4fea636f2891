#pragma once

// The process-wide binding of the native core library: finds it, has it verified, opens
// it, binds its exports (core_exports.h) and runs three harmless self-tests. Every call
// into the core goes through the wrappers below or through a worker that reopens the
// library by libraryPath(). The library is never unloaded.
//
// Conventions of every wrapper: texts go in as caller-owned UTF-8 buffers; every text the
// core returns is decoded and released through zyn_frs at once; JSON replies go through
// decodeJsonReply(). A wrapper first checks that the bindings are loaded (CoreStateError
// otherwise; recoverOrphanedNativeTun and swapOutbounds answer instead), then its slot:
// an absent optional export gives the documented absent value, never a failure. Every
// export may be called: the core runs inside this process, so no access guard stands between.
//
// Threads: main thread only. Futures complete on the main thread. Workers never see this
// object: they get the path and open their own handle.

#include "app/core/core_exports.h"
#include "app/core/core_library_locator.h"
#include "app/core/native_call_result.h"
#include "app/core/outbound_swap_result.h"
#include "app/platform/core_library_verifier.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class NativeLibrary;

class KilnFfiBindings {
public:
    struct Dependencies {
        std::function<std::optional<QString>()> findLibrary; // may throw on a file-system failure
        std::function<QString(const QString&)> displayPath;
        std::shared_ptr<CoreLibraryVerifier> verifier;
    };

    explicit KilnFfiBindings(Dependencies dependencies);
    KilnFfiBindings(const KilnFfiBindings&) = delete;
    KilnFfiBindings& operator=(const KilnFfiBindings&) = delete;

    // The process's bindings: the program's own places and the pinned digests. Created on
    // first use without loading anything.
    static KilnFfiBindings& instance();
    // Whether instance() has been created (it is never destroyed).
    static bool instanceExists();

    // --- Loading -------------------------------------------------------------------------

    // True when the library is loaded and bound. Concurrent callers share one load; a
    // failed load is not remembered, so the next call searches again.
    Future<bool> initialize();
    // Throws CoreStateError "KilnFfiBindings not initialized. Call initialize() first."
    void ensureInitialized() const;
    bool isInitialized() const { return m_initialized; }
    // The path the library was opened by; none until loaded.
    const std::optional<QString>& libraryPath() const { return m_libraryPath; }
    // The bound slots, for presence tests. Call through the wrappers, not these pointers.
    const CoreExports& exports() const { return m_exports; }
    QString displayLibraryPath(const QString& path) const { return m_deps.displayPath(path); }

    // --- Conventions ---------------------------------------------------------------------

    // The one decoder of the core's JSON replies (core_text.h), with this core's zyn_frs.
    std::optional<Json> decodeJsonReply(char* text, const QString& label) const;
    // The pending error text a worker brought back (taken once), else zyn_last_error.
    std::optional<QString> lastError();

    // --- Worker calls (no time limit of their own; callers bound the wait) ---------------

    Future<qint64> start(const QString& configJson);
    Future<qint64> stop();
    Future<qint64> updateNativeTunBypass(const QStringList& addresses);
    Future<qint64> startNativeTun(const QStringList& bypassAddresses);
    Future<qint64> reloadRouting(const QString& routingJson);

    // --- Engine and state ----------------------------------------------------------------

    int setCrashDir(const QString& directory);
    int init(const QString& dataDirectory);
    bool isRunning() const;
    std::optional<int> lifecycleState() const;
    QString coreVersion() const;
    int setUdpFailLoud(bool on);
    int setCoreFileLogEnabled(bool enabled);

    // --- Counters, status, capabilities, flows -------------------------------------------

    qint64 queryUploadBytes() const;
    qint64 queryDownloadBytes() const;
    std::optional<Json> queryCapabilities() const;
    std::optional<Json> queryRuntimeStatus() const;
    std::optional<Json> queryEgressTraffic(const QString& requestJson) const;
    std::optional<QString> queryRecentFlows(qint64 limit) const;
    std::optional<QString> queryPendingFlows(qint64 limit) const;
    // keys: a JSON list of 1 to 500 records; false without a call otherwise.
    bool acknowledgeUploadedFlows(const Json& keys) const;
    bool mixedInboundSupported() const;

    // --- Service API exports (the route selection calls them; absent -> none) ------------

    std::optional<Json> providerV3SelectV2(const QString& inputJson, quint64 nowUnix) const;
    std::optional<Json> providerV3SelectMutationV1(const QString& action, const QString& manifestJson) const;
    // The raw validator call (validateProviderV3Response adds the checks around it).
    std::optional<Json> providerV3ValidateResponseV1(
        const QByteArray& operation, int status, const QByteArray& body, bool allowFallback) const;

    // --- TUN -----------------------------------------------------------------------------

    std::optional<Json> probeTun() const;
    qint64 startNativeTunAsync(const QStringList& bypassAddresses);
    int nativeTunStartStatus(qint64 task) const;
    void forgetNativeTunStart(qint64 task) const;
    // -2 without calling when not loaded or not exported; never throws.
    int recoverOrphanedNativeTun();

    // --- Outbounds, egress and multi-path ------------------------------------------------

    Future<OutboundSwapResult> swapOutbounds(const QString& outboundsJson);
    int swapOutbound(const QString& outboundJson);
    bool supportsTransactionalEgress() const;
    // None without support; fails with ArgumentError for a wrong call and CoreFormatError
    // for a reply that is not JSON.
    Future<std::optional<Json>> transactionalJsonCall(const QString& exportName, const std::optional<QString>& requestJson);
    bool transactionalEgressConnectionSessionSupported() const;
    int mirelSubscribe(const QString& json);
    std::optional<Json> mirelStatus() const;

    // --- Local daemon --------------------------------------------------------------------

    int coredStart();
    int coredStop();
    int coredListeningPort() const;

    // --- Bundles -------------------------------------------------------------------------

    std::optional<Json> bundleStatus() const;
    int bundleSetClientIdentity(const QString& json);
    int setClientIdentityFields(const std::optional<QString>& authAccountHash, const std::optional<QString>& userEmail,
        const std::optional<QString>& airportId, const std::optional<QString>& nodeId);
    int bundleSetSessionKey(const QString& hexKey);
    int bundleClearRemoteKillSwitch(const QString& switchId, quint64 sequence);

    // --- Debug crash triggers (QA builds) -------------------------------------------------

    bool hasDebugCrashTriggers() const { return m_exports.hasDebugCrashTriggers(); }
    void debugTriggerPanic();
    void debugTriggerSegfault();
    void debugTriggerDivzero();

    // --- Feature tests over the capabilities ---------------------------------------------

    std::optional<Json> bundleRuntimeCapability() const;
    std::optional<Json> embeddedDaemonCapability() const;
    // Over the process's bindings (created when needed).
    static std::optional<Json> bundleRuntimeCapabilityOfCore();
    static bool coreSupportsBundleRuntime();

private:
    Future<bool> load();
    QCoro::Task<bool> loadTask();
    void clearAfterFailedLoad();
    void runSelfTests();
    void selfTestInPlaceSwap();
    void selfTestSessionTermination();
    void selfTestEmbeddedDaemon();
    std::optional<Json> capabilityBlock(const char* key) const;
    Future<qint64> codeWorker(const char* exportName, std::optional<QByteArray> argument, const QString& missingPathText,
        std::function<QString(const NativeCallResult&)> logLine);
    void storePendingError(const QString& error);

    Dependencies m_deps;
    std::shared_ptr<NativeLibrary> m_library;
    bool m_initialized = false;
    std::optional<Future<bool>> m_inFlight;
    std::optional<QString> m_libraryPath;
    std::optional<QString> m_pendingError;
    CoreExports m_exports;
    // Lets a worker's late reply find out that these bindings are gone (tests make their own).
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};
