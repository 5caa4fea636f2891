/*
 * Keeps at most one engine alive and reports on it: begin parses the configuration, starts an
 * engine and publishes it in engine_, while end and failEngine stop it and withdraw it.
 * engineLock_ lets one of these three run at a time. engineRefLock_ covers only the pointer, so
 * the report functions copy it and need not wait for a slow start or stop. lock_ guards the last
 * error, the log lines and the directories, and textsLock_ guards the set of strings handed out. A
 * data directory must be set before file logging can be switched on.
 */
#include "core_runtime.h"

#include "devcore/groups/groups_for_base.h"

#include "control_file.h"
#include "crash_dump.h"
#include "geo_database.h"
#include "probe.h"
#include "traffic_daemon.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace zyn {

using nlohmann::json;

CoreRuntime& CoreRuntime::instance()
{
    // Deliberately leaked: worker threads may still call in while the process exits.
    static CoreRuntime* runtime = new CoreRuntime();
    return *runtime;
}

// Copies the text into a malloc block and records its address, which is how release recognises it
// later. The caller holds the copy until it passes it to release; calling free directly would
// leave a stale address in texts_.
char* CoreRuntime::give(const std::string& text)
{
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    // The extra byte copies the closing zero, so "abc" takes 4 bytes.
    std::memcpy(p, text.c_str(), text.size() + 1);
    std::lock_guard g(textsLock_);
    texts_.insert(p);
    return p;
}

void CoreRuntime::release(char* text)
{
    if (!text)
        return;
    {
        std::lock_guard g(textsLock_);
        // A pointer the core did not hand out, or one released twice, is ignored rather
        // than corrupting the heap.
        if (!texts_.erase(text)) {
            // log takes lock_ while textsLock_ is held here. Code that holds lock_ must therefore
            // not call give or release, or two threads could block each other.
            log("[Core] zyn_frs called with a pointer that is not an outstanding core text");
            return;
        }
    }
    // Freed only after the address has left texts_. In the other order, malloc could give the same
    // address to another thread's give, and the erase would then drop the record of that new text.
    std::free(text);
}

size_t CoreRuntime::outstandingTexts() const
{
    std::lock_guard g(textsLock_);
    return texts_.size();
}

// Takes lock_ itself, so code that already holds it, such as setFileLogEnabled, assigns lastError_
// directly.
void CoreRuntime::setLastError(const std::string& text)
{
    std::lock_guard g(lock_);
    lastError_ = text;
}

// Returns a copy made under the lock. The functions here do not clear the text on success, so it
// describes the latest recorded failure, not necessarily the latest call.
std::string CoreRuntime::lastError() const
{
    std::lock_guard g(lock_);
    return lastError_;
}

void CoreRuntime::log(const std::string& line)
{
    std::lock_guard g(lock_);
    logLines_.push_back(line);
    while (logLines_.size() > 2000)
        logLines_.pop_front();
    // The file is opened and closed for each line while lock_ is held, so lines from different
    // threads cannot mix. If the open fails, the line still stays in memory.
    if (fileLog_ && !dataDir_.empty()) {
        std::ofstream out(dataDir_ + "/logs/zyncore.log", std::ios::app);
        out << line << '\n';
    }
}

std::string CoreRuntime::logText() const
{
    std::lock_guard g(lock_);
    std::string out;
    for (const auto& l : logLines_)
        out += l + "\n";
    return out;
}

int CoreRuntime::setup(const char* dataDir)
{
    // A scripted result replaces the whole call: it is returned before the argument is checked or
    // any state changes.
    if (auto rc = ControlFile::apply("zyn_setup"))
        return static_cast<int>(*rc);
    if (!dataDir || !*dataDir) {
        setLastError("zyn_setup: data directory is NULL or empty");
        return -1;
    }
    // The geographic data is built in, so an empty or new directory is enough. A directory
    // where no log folder can be made (a read-only bundled one) still serves: only file
    // logging is unavailable then.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dataDir, ec);
    // The outcome is judged by whether the directory is there, not by ec, which only adds its
    // message to the error when it is set.
    if (!fs::is_directory(dataDir)) {
        setLastError(std::string("zyn_setup: cannot use data directory ") + dataDir + (ec ? ": " + ec.message() : std::string()));
        return -1;
    }
    ec.clear();
    fs::create_directories(fs::path(dataDir) / "logs", ec);
    const bool logDir = fs::is_directory(fs::path(dataDir) / "logs");
    {
        std::lock_guard g(lock_);
        dataDir_ = dataDir;
        // A missing log folder turns file logging off, but a later setup with a usable one does
        // not turn it on again; that takes another setFileLogEnabled call.
        logDirUsable_ = logDir;
        if (!logDir)
            fileLog_ = false;
    }
    log(std::string("[Core] setup data_dir=") + dataDir + (logDir ? "" : " (no log folder; file logging unavailable)"));
    return 0;
}

int CoreRuntime::setCrashDir(const char* dir)
{
    if (auto rc = ControlFile::apply("zyn_set_crash_dir"))
        return static_cast<int>(*rc);
    if (!dir || !*dir) {
        setLastError("zyn_set_crash_dir: directory is NULL or empty");
        return -1;
    }
    ::mkdir(dir, 0700);
    // The result of mkdir is ignored because it also fails when the directory already exists; this
    // check decides. mkdir creates only the last level, so a missing parent ends here with -1.
    struct stat st { };
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        setLastError(std::string("zyn_set_crash_dir: cannot use directory ") + dir);
        return -1;
    }
    std::lock_guard g(lock_);
    crashDir_ = dir;
    // Done under the same lock as the assignment, so two concurrent calls cannot leave crashDir_
    // and the dump code with different directories.
    CrashDump::setDirectory(crashDir_);
    return 0;
}

std::string CoreRuntime::crashDir() const
{
    std::lock_guard g(lock_);
    return crashDir_;
}

int CoreRuntime::setFileLogEnabled(bool on)
{
    if (auto rc = ControlFile::apply("zyn_set_file_log_enabled"))
        return static_cast<int>(*rc);
    std::lock_guard g(lock_);
    // Both conditions apply only to switching on; switching off passes them even before setup.
    if (on && dataDir_.empty()) {
        lastError_ = "zyn_set_file_log_enabled: call zyn_setup with a data directory first";
        return -1;
    }
    if (on && !logDirUsable_) {
        lastError_ = "zyn_set_file_log_enabled: cannot create the log folder " + dataDir_ + "/logs";
        return -1;
    }
    fileLog_ = on;
    return 0;
}

std::string CoreRuntime::dataDir() const
{
    std::lock_guard g(lock_);
    return dataDir_;
}

// The returned copy keeps the engine object alive even if end withdraws it meanwhile, so a caller
// may be holding an engine that has already stopped.
std::shared_ptr<Engine> CoreRuntime::currentEngine() const
{
    std::lock_guard g(engineRefLock_);
    return engine_;
}

int CoreRuntime::begin(const char* configJson)
{
    if (!configJson) {
        setLastError("zyn_begin: configuration is NULL");
        return kBeginNullArgument;
    }
    // Held for the whole start. A second begin waits here and, if the first succeeded, returns
    // kBeginAlreadyRunning.
    std::lock_guard serial(engineLock_);
    if (currentEngine()) {
        setLastError("zyn_begin: engine already running; call zyn_end first");
        return kBeginAlreadyRunning;
    }
    // Set only after the running check, so a refused second begin leaves the running state alone.
    // The failure returns below put it back to kIdle.
    lifecycle_ = kStarting;
    if (auto rc = ControlFile::apply("zyn_begin")) {
        lifecycle_ = kIdle;
        return static_cast<int>(*rc);
    }
    if (devcoreGroupsKillSwitchEngaged()) {
        lifecycle_ = kIdle;
        setLastError("zyn_begin: refused while the bundle kill switch is engaged");
        return kBeginBadConfig;
    }
    CoreConfig config;
    std::string error;
    int code = kBeginOk;
    if (!parseCoreConfig(configJson, config, error, code)) {
        lifecycle_ = kIdle;
        setLastError("zyn_begin: " + error);
        log("[Core] begin failed: " + error);
        return code;
    }
    // The control file may lower the limits so that tests can reach them.
    EngineLimits limits;
    const json control = ControlFile::read();
    if (control.contains("limits") && control["limits"].is_object()) {
        const json& l = control["limits"];
        // Negative numbers and strings fail the unsigned test and leave the default in place. A
        // dial_workers of 0 becomes 1, while a max_connections of 0 is taken as given.
        if (l.contains("max_connections") && l["max_connections"].is_number_unsigned())
            limits.maxConnections = l["max_connections"].get<size_t>();
        if (l.contains("dial_workers") && l["dial_workers"].is_number_unsigned())
            limits.dialWorkers = std::max<size_t>(1, l["dial_workers"].get<size_t>());
    }
    // config is moved away here and must not be read afterwards, which is why the optional copy
    // further down writes configJson.
    auto engine = Engine::start(std::move(config), flows_, limits, error, code);
    if (!engine) {
        lifecycle_ = kIdle;
        setLastError("zyn_begin: " + error);
        log("[Core] begin failed: " + error);
        return code;
    }
    {
        // Published before lifecycle_ becomes kRunning, so the running state is not announced
        // while engine_ is still empty.
        std::lock_guard g(engineRefLock_);
        engine_ = std::move(engine);
    }
    if (control.contains("begin_config_copy") && control["begin_config_copy"].is_string()) {
        std::ofstream copy(control["begin_config_copy"].get<std::string>(), std::ios::trunc);
        copy << configJson;
    }
    startedAtMs_ = unixMillis();
    // Counts successful starts only. egressReport gives it out as scope_id, so a changed value
    // tells a reader that the figures belong to another engine run.
    ++runSerial_;
    lifecycle_ = kRunning;
    // Tests outside the process count the engine's starts (a restart against an in-place change).
    if (const char* startLog = std::getenv("ZYNCORE_START_LOG"); startLog && *startLog) {
        std::ofstream out(startLog, std::ios::app);
        out << "start " << runSerial_.load() << ' ' << startedAtMs_ << '\n';
    }
    std::string summary;
    // currentEngine() cannot be null here, because engineLock_ is still held and end and
    // failEngine need it to withdraw the engine.
    for (const auto& l : currentEngine()->listeners())
        summary += " " + l.tag + "@" + l.address + ":" + std::to_string(l.port) + "(" + l.protocol + ")";
    log("[Core] engine started;" + summary);
    return kBeginOk;
}

int CoreRuntime::end()
{
    std::lock_guard serial(engineLock_);
    // Remembered so that a scripted result can restore it: the engine has not been stopped at that
    // point and the state goes back from kStopping.
    const int before = lifecycle_.load();
    auto engine = currentEngine();
    if (engine)
        lifecycle_ = kStopping;
    if (auto rc = ControlFile::apply("zyn_end")) {
        lifecycle_ = before;
        return static_cast<int>(*rc);
    }
    // Ending without an engine counts as success, so a repeated end returns 0.
    if (!engine) {
        lifecycle_ = kIdle;
        return 0;
    }
    engine->stop();
    {
        std::lock_guard g(engineRefLock_);
        // The local engine still holds a reference, so the destructor does not run under
        // engineRefLock_; it runs once the last holder lets go.
        engine_.reset();
    }
    devcoreGroupsEngineStopped();
    lifecycle_ = kIdle;
    log("[Core] engine stopped");
    return 0;
}

// Unlike end, this consults no control file, returns -1 when nothing is running and leaves the
// reason in the last error. It takes engineLock_, so it must not be called from inside begin or
// end.
int CoreRuntime::failEngine(const std::string& reason)
{
    std::lock_guard serial(engineLock_);
    auto engine = currentEngine();
    if (!engine)
        return -1;
    engine->stop();
    {
        std::lock_guard g(engineRefLock_);
        engine_.reset();
    }
    devcoreGroupsEngineStopped();
    lifecycle_ = kIdle;
    setLastError("engine failed: " + reason);
    log("[Core] engine failed: " + reason);
    return 0;
}

int64_t CoreRuntime::totalUp() const
{
    auto e = currentEngine();
    return e ? e->totalUp() : 0;
}

int64_t CoreRuntime::totalDown() const
{
    auto e = currentEngine();
    return e ? e->totalDown() : 0;
}

json CoreRuntime::trafficDocument() const
{
    // One copy serves the whole document, so the totals and the per-tag figures come from the same
    // engine even if a restart happens in between.
    auto e = currentEngine();
    return {
        { "snapshot_at_unix", unixMillis() / 1000 },
        { "total_upload_bytes", e ? e->totalUp() : 0 },
        { "total_download_bytes", e ? e->totalDown() : 0 },
        { "per_tag", e ? e->perTagTraffic() : json::object() },
    };
}

// Failures are told inside the document: a report with "error" carries no byte counts and no
// scope_id.
json CoreRuntime::egressReport(const std::string& tag) const
{
    json r = { { "schema_version", 1 }, { "outbound_tag", tag } };
    auto e = currentEngine();
    int64_t up = 0, down = 0;
    if (!e) {
        r["error"] = "engine not running";
        return r;
    }
    if (!e->tagTraffic(tag, up, down)) {
        r["error"] = "outbound \"" + tag + "\" is not installed";
        return r;
    }
    r["scope_id"] = std::to_string(runSerial_.load());
    r["upload_bytes"] = up;
    r["download_bytes"] = down;
    r["connection_session_id"] = e->connectionSessionId();
    // Runs last so that a script can override the real figures.
    applyEgressScript(tag, e->outboundServer(tag), r);
    return r;
}

// The control file's "egress_traffic_tags": {TAG: {"while_dialing": "host:port",
// "upload_bytes_per_read": N, "freeze_download": true, "report": {...}}} makes the outbound
// look blackholed (each read reports N more bytes sent than the one before, the download
// stays where the first scripted read found it) or replaces report members, while the
// outbound dials that server (any server without "while_dialing").
void CoreRuntime::applyEgressScript(const std::string& tag, const std::string& server, json& report) const
{
    static std::mutex lock;
    static std::map<std::string, std::pair<int64_t, int64_t>> scripted; // tag -> (reads, frozen download)
    const json doc = ControlFile::read();
    const json* script = nullptr;
    if (doc.contains("egress_traffic_tags") && doc["egress_traffic_tags"].is_object() && doc["egress_traffic_tags"].contains(tag)
        && doc["egress_traffic_tags"][tag].is_object())
        script = &doc["egress_traffic_tags"][tag];
    std::lock_guard g(lock);
    // When the script is gone or the outbound dials another server, the stored state is dropped.
    // The next match then starts again from zero reads and a fresh download figure.
    if (!script || (script->contains("while_dialing") && script->value("while_dialing", std::string()) != server)) {
        scripted.erase(tag);
        return;
    }
    // emplace leaves an existing entry alone, so the download stored on the first scripted read
    // survives later ones.
    auto it = scripted.emplace(tag, std::make_pair(int64_t(0), report.value("download_bytes", int64_t(0)))).first;
    if (script->contains("upload_bytes_per_read") && (*script)["upload_bytes_per_read"].is_number_integer())
        report["upload_bytes"]
            = report.value("upload_bytes", int64_t(0)) + (*script)["upload_bytes_per_read"].get<int64_t>() * it->second.first;
    // Counted after use, so the first read adds nothing. With a real upload of 500 and 1000 bytes
    // per read, three reads report 500, 1500 and 2500.
    it->second.first += 1;
    if (script->value("freeze_download", false))
        report["download_bytes"] = it->second.second;
    // Applied after the computed members, so a scripted "report" also wins over the two
    // adjustments above.
    if (script->contains("report") && (*script)["report"].is_object())
        for (const auto& [key, value] : (*script)["report"].items())
            report[key] = value;
}

json CoreRuntime::capabilities() const
{
    auto e = currentEngine();
    json listeners = json::array();
    if (e)
        for (const auto& l : e->listeners())
            listeners.push_back({ { "tag", l.tag }, { "protocol", l.protocol }, { "addr", l.address }, { "port", l.port }, { "udp", false },
                { "security", "none" } });
    // daemon() creates its object on first use and is not const, hence the cast; asking for the
    // capabilities is enough to create it.
    auto& daemon = const_cast<CoreRuntime*>(this)->daemon();
    const int port = daemon.port();
    const auto& geo = GeoDatabase::instance();
    // The "max_hops" value equals kMaxChainHops in the configuration header but is written out
    // separately, so a change to one has to be made in both.
    json doc = {
        { "contract_version", 3 },
        { "minimum_client_contract_version", 3 },
        { "core_version", kCoreVersion },
        { "routing",
            { { "schema_version", 1 }, { "ip_if_non_match_supported", true }, { "regex_supported", true },
                { "tun_rule_routing_supported", false }, { "hot_reload_supported", false }, { "hot_reload_file_supported", false } } },
        // Both lanes of a split pool, the main proxy installed as "proxy".
        { "lane_split", { { "schema_version", 1 }, { "installed_proxy_tag", "proxy" } } },
        { "outbound_chain",
            { { "schema_version", "1.0" }, { "supported", true }, { "config_field", "proxySettings.tag" }, { "max_hops", 2 },
                { "tcp", true }, { "udp", false }, { "fail_closed", true } } },
        { "inbound_family", { { "active_listeners", listeners } } },
        { "mixed_inbound_supported", true },
        { "outbound_kinds", { "b3", "b4", "a3", "a4" } },
        { "geo",
            { { "ip", { { "loaded", true }, { "country_count", geo.countryCount() }, { "available_countries", geo.countries() } } },
                { "site",
                    { { "loaded", true }, { "category_count", geo.siteCategories().size() },
                        { "available_categories", geo.siteCategories() } } } } },
        { "cored",
            { { "embedded_supported", true }, { "running", port > 0 }, { "listening_port", port > 0 ? json(port) : json(nullptr) } } },
        { "udp", { { "supported", false }, { "fail_loud", udpFailLoud.load() != 0 } } },
        { "tun", { { "supported", false }, { "simulated", true } } },
    };
    // A merge patch goes into nested objects and replaces only the members it names; a null in it
    // removes the member.
    doc.merge_patch(json(devcoreGroupsCapabilities()));
    return doc;
}

json CoreRuntime::runtimeStatus() const
{
    // Read once so that the state, the running flag and the phase agree even if the engine changes
    // state meanwhile.
    const int lc = lifecycle_.load();
    static const char* phases[] = { "idle", "starting", "running", "stopping" };
    return {
        { "contract_version", 3 },
        { "minimum_client_contract_version", 3 },
        { "core_version", kCoreVersion },
        { "lifecycle_state", lc },
        { "running", lc == kRunning },
        { "started_at_unix_ms", lc == kRunning ? json(startedAtMs_) : json(nullptr) },
        { "shutdown_phase", phases[lc & 3] },
        { "shutdown_phase_code", std::to_string(lc) },
        { "tun_data_plane", json(devcoreGroupsTunDataPlane()) },
    };
}

// The choice goes to the running engine and is not stored here, so a later begin does not apply it
// again.
int CoreRuntime::setActiveOutbound(const char* tag)
{
    if (!tag || !*tag) {
        setLastError("zyn_set_active_outbound: tag is NULL or empty");
        return -1;
    }
    auto e = currentEngine();
    if (!e) {
        setLastError(std::string("zyn_set_active_outbound: outbound \"") + tag + "\" not found: OutboundManager is not running");
        return -1;
    }
    if (!e->setActiveOutbound(tag)) {
        setLastError(std::string("zyn_set_active_outbound: outbound \"") + tag + "\" not found in OutboundManager");
        return -1;
    }
    log(std::string("[Core] active outbound set to ") + tag);
    return 0;
}

int CoreRuntime::terminateSessions(const char* tag, bool all)
{
    auto e = currentEngine();
    if (!e) {
        setLastError("terminate sessions: engine not running");
        return -1;
    }
    // With all set, the tag is not looked at and may be null. Otherwise a null tag gives -2,
    // distinct from -1 for no engine.
    if (all)
        return e->terminateSessions(nullptr);
    if (!tag) {
        setLastError("zyn_terminate_outbound_sessions: tag is NULL");
        return -2;
    }
    const std::string t = tag;
    return e->terminateSessions(&t);
}

TrafficDaemon& CoreRuntime::daemon()
{
    // Concurrent first calls build one object. If the constructor throws, the flag stays unset and
    // the next call tries again.
    std::call_once(daemonOnce_, [this] { daemon_ = std::make_unique<TrafficDaemon>(); });
    return *daemon_;
}

ProbeTasks& CoreRuntime::probes()
{
    // Has its own flag, so creating the probes does not wait for the daemon's creation.
    std::call_once(probesOnce_, [this] { probes_ = std::make_unique<ProbeTasks>(); });
    return *probes_;
}

} // namespace zyn
