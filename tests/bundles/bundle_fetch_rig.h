#pragma once

// A bundle fetcher over the real runtime, journal store and cursor persistence, with the core
// and the service replaced by small scripted doubles, on virtual time.

#include "app/bundles/bundle_fetcher.h"
#include "app/bundles/bundle_runtime.h"
#include "app/bundles/confirmed_journal_store.h"
#include "app/runtime/virtual_clock.h"
#include "app/storage/account_id.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_preferences_store.h"

#include <QTemporaryDir>

#include <deque>
#include <map>

// The core's bundle group: stages envelopes, activates them (an engaged kill switch engages the
// status), clears remote kill switches with a scripted code.
struct ScriptedBundleCore {
    Json status = Json { { "running", true } };
    std::map<QString, Json> staged;
    std::map<QString, int> activateCodes; // bundle id -> code; 0 otherwise
    QStringList activated;
    QList<QByteArray> loads;
    int loadCode = 0; // 0: the number staged
    QString loadError = QStringLiteral("rejected");
    int clearCode = 0;
    QString clearError;
    QList<QPair<QString, quint64>> clears;
    QStringList identities;
    int sessionKeyCode = 0;

    void engage(const Json& payload, qint64 sequence)
    {
        Json policy = payload;
        policy["sequence"] = sequence;
        status["kill_switch_engaged"] = true;
        status["kill_switch_policy"] = policy;
    }

    BundleRuntime::CoreAccess access()
    {
        BundleRuntime::CoreAccess a;
        a.supportsBundleRuntime = [] { return true; };
        a.readStatus = [this] { return std::optional<Json>(status); };
        a.bundleGroupBound = [] { return true; };
        a.libraryPathKnown = [] { return true; };
        a.loadMany = [this](QByteArray utf8) {
            loads.append(utf8);
            const Json list = Json::parse(utf8.toStdString());
            for (const Json& e : list)
                if (e.is_object() && e.contains("bundle_id"))
                    staged[toQString(e["bundle_id"].get<std::string>())] = e;
            const qint64 code = loadCode != 0 ? loadCode : qint64(list.size());
            return Future<NativeCallResult>::ready(NativeCallResult { code, code < 0 ? loadError : QString() });
        };
        a.activate = [this](QByteArray utf8) {
            const QString id = QString::fromUtf8(utf8);
            const int code = activateCodes.count(id) ? activateCodes[id] : 0;
            if (code == 0) {
                activated.append(id);
                const Json& e = staged[id];
                if (e.value("payload_kind", std::string()) == "kill_switch" && e["payload"].value("engaged", false))
                    engage(e["payload"], e["sequence"].get<qint64>());
            }
            return Future<NativeCallResult>::ready(NativeCallResult { code, code < 0 ? QStringLiteral("refused") : QString() });
        };
        a.setClientIdentity = [this](const QString& json) {
            identities.append(json);
            return 0;
        };
        a.setSessionKey = [this](const QString&) { return sessionKeyCode; };
        a.clearRemoteKillSwitch = [this](const QString& id, quint64 sequence) {
            clears.append({ id, sequence });
            if (clearCode == 0 || clearCode == 2) { // 2: cleared here, nothing left engaged
                status["kill_switch_engaged"] = false;
                status.erase("kill_switch_policy");
            }
            return clearCode;
        };
        a.lastError = [this] { return clearError.isEmpty() ? std::nullopt : std::optional<QString>(clearError); };
        return a;
    }
};

// The service: one scripted reply (or failure) per fetch, the parameters of each.
struct ScriptedBundleService {
    std::deque<std::function<Json()>> replies; // a reply throws to fail the fetch
    QList<Json> requests;
    std::optional<Completer<Json>> held; // set: the next fetch waits for it

    void reply(Json data)
    {
        replies.push_back([data] { return data; });
    }
    void fail()
    {
        replies.push_back([]() -> Json { throw AppError(QStringLiteral("transport"), QStringLiteral("unreachable")); });
    }

    std::function<Future<Json>(QString, Json)> query()
    {
        return [this](QString operation, Json params) {
            EXPECT_EQ(operation, QStringLiteral("user.bundle_runtime_fetch"));
            requests.append(params);
            if (held)
                return held->future();
            if (replies.empty())
                return Future<Json>::ready(Json { { "envelopes", Json::array() } });
            auto next = replies.front();
            replies.pop_front();
            try {
                return Future<Json>::ready(next());
            } catch (...) {
                return Future<Json>::failed(std::current_exception());
            }
        };
    }
};

inline Json envelope(const char* id, const char* kind, qint64 sequence, Json payload = Json::object())
{
    return Json { { "bundle_id", id }, { "payload_kind", kind }, { "sequence", sequence }, { "payload", payload } };
}

inline Json killSwitchEnvelope(const char* id, qint64 sequence, const char* scope = "global", const char* value = nullptr)
{
    Json payload { { "engaged", true }, { "switch_id", id }, { "scope", scope }, { "reason_code", "ops_emergency" } };
    if (value)
        payload["scope_value"] = value;
    return envelope(id, "kill_switch", sequence, payload);
}

inline Json clearedState()
{
    return Json { { "authoritative", true }, { "engaged", false }, { "evaluated_scopes", Json::array({ "global", "airport", "user" }) } };
}

class BundleFetchRig {
public:
    inline static const QString kAccountHash = authAccountHash(QStringLiteral("42"));
    inline static const QString kAirport = QStringLiteral("t-1");

    explicit BundleFetchRig(QStringList kinds = { QStringLiteral("kill_switch"), QStringLiteral("flow_persona") })
        : kinds(std::move(kinds))
    {
        makeRuntimeAndFetcher();
    }

    // A new process over the same files and preferences.
    void restart()
    {
        fetcher.reset();
        runtime.reset();
        core = ScriptedBundleCore {};
        makeRuntimeAndFetcher();
    }

    void signIn()
    {
        fetcher->bindAccountScope(kAccountHash, kAirport);
        runVoid(fetcher->restoreCursor());
    }

    void runVoid(QCoro::Task<void> task) { awaitVirtual(time.clock, std::move(task)); }
    template <typename T> T run(QCoro::Task<T> task) { return awaitVirtual(time.clock, std::move(task)); }
    void runTick()
    {
        const Future<void> done = fetcher->tick();
        ASSERT_TRUE(runUntilReady(time.clock, done));
    }

    QString digest() const { return BundleFetcher::scopeDigestOf(kAirport, kAccountHash); }
    std::optional<QList<Json>> journalFile() const { return journal->read(digest()); }
    Json capability() const
    {
        Json ranges = Json::object();
        for (const QString& kind : kinds)
            ranges[kind.toStdString()] = Json { { "min_version", 1 }, { "max_version", 1 } };
        return Json { { "payload_kinds", ranges }, { "kernel_version", "v2.18.0" }, { "offline_remote_clear", offlineClear } };
    }

    ScopedVirtualClock time;
    AppLogCapture log;
    QTemporaryDir dir;
    QStringList kinds;
    bool offlineClear = true;
    bool keyAvailable = true;
    ScriptedBundleCore core;
    ScriptedBundleService service;
    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
    std::unique_ptr<ConfirmedJournalStore> journal;
    std::unique_ptr<BundleRuntime> runtime;
    std::unique_ptr<BundleFetcher> fetcher;
    std::function<qint64(qint64)> draw = [](qint64 bound) { return bound; };

private:
    void makeRuntimeAndFetcher()
    {
        if (!journal)
            journal = std::make_unique<ConfirmedJournalStore>(dir.filePath(QStringLiteral("bundle_runtime_confirmed")));
        runtime = std::make_unique<BundleRuntime>(core.access());
        runtime->setSessionKeyHexProvider([this] {
            if (!keyAvailable)
                return Future<std::optional<QString>>::failed(
                    std::make_exception_ptr(AppError(QStringLiteral("key"), QStringLiteral("locked"))));
            return Future<std::optional<QString>>::ready(QString(64, QLatin1Char('a')));
        });
        BundleFetcher::Neighbours n;
        n.runtime = runtime.get();
        BundleCapabilityProbe::Sources sources;
        sources.capability = [this] { return std::optional<Json>(capability()); };
        sources.coreVersion = [] { return QStringLiteral("2.18.0"); };
        n.probe = BundleCapabilityProbe(sources);
        n.journal = journal.get();
        n.query = service.query();
        n.preferences = fakePreferencesSource(prefs);
        n.clock = &time.clock;
        n.draw = [this](qint64 bound) { return draw(bound); };
        fetcher = std::make_unique<BundleFetcher>(std::move(n));
    }
};
