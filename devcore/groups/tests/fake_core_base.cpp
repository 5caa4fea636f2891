// A stand-in for the library's base, for variants of the groups' exports that are loaded on
// their own: last error, data directory, the control file (ZYNCORE_CONTROL_FILE:
// {"exports": {name: script}}), zyn_frs and a fake engine.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "devcore/groups/core_conventions.h"
#include "devcore/groups/groups_for_base.h"
#include "devcore/groups/host/engine_host.h"

// Lets the groups' code run without the library's real base, by supplying the functions they link
// against and a few C exports for a test to call. A test sets state through the exports (the
// directory with zyn_setup, the engine with zyn_begin and zyn_end), and the groups read it back
// through the devcore functions and the EngineHost interface. Two mutexes split the state: g_mutex
// guards the last error and the data directory, the engine's own mutex its outbounds, routing and
// running flag.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Json = nlohmann::ordered_json;

std::mutex g_mutex;
std::string g_lastError;
std::string g_dataDir;

class FakeEngine : public devcore::EngineHost {
public:
    bool running() const override
    {
        std::lock_guard lock(mutex);
        return isRunning;
    }
    bool hasOutbound(const std::string& tag) const override
    {
        std::lock_guard lock(mutex);
        return outbounds.count(tag) > 0;
    }
    int64_t replaceOutbounds(const std::vector<devcore::OutboundReplacement>& list, bool terminate, std::string& code) override
    {
        std::lock_guard lock(mutex);
        // Check the whole list before the first write, so a refusal leaves the outbounds as they
        // were: with two good entries and a third whose "k" is "refuse", nothing is installed.
        for (const auto& r : list) {
            if (r.outbound.value("k", Json()) == "refuse") {
                code = "unsupported_kind";
                return -1;
            }
        }
        for (const auto& r : list)
            outbounds[r.installedTag] = r.outbound;
        return terminate ? int64_t(list.size()) : 0;
    }
    bool applyRouting(const Json& routing, std::string& error) override
    {
        std::lock_guard lock(mutex);
        if (!routing.value("rl", Json()).is_array()) {
            error = "routing section without rules";
            return false;
        }
        this->routing = routing;
        return true;
    }

    mutable std::mutex mutex;
    bool isRunning = false;
    std::map<std::string, Json> outbounds;
    Json routing;
};

FakeEngine& engine()
{
    static FakeEngine instance;
    return instance;
}

} // namespace

void devcoreSetLastError(const char* text)
{
    std::lock_guard lock(g_mutex);
    g_lastError = text ? text : "";
}

std::string devcoreDataDirectory()
{
    std::lock_guard lock(g_mutex);
    return g_dataDir;
}

bool devcoreControlFileConfigured()
{
    const char* path = std::getenv("ZYNCORE_CONTROL_FILE");
    return path && *path;
}

std::optional<nlohmann::ordered_json> devcoreScriptFor(const char* exportName)
{
    const char* path = std::getenv("ZYNCORE_CONTROL_FILE");
    if (!path || !*path)
        return std::nullopt;
    // The file is opened anew on each call, so a test can rewrite it between two calls.
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, broken text gives a discarded value, which is not an object, so a
    // malformed file counts as no script.
    Json doc = Json::parse(text.str(), nullptr, false);
    if (!doc.is_object() || !doc.value("exports", Json()).is_object() || !doc["exports"].contains(exportName))
        return std::nullopt;
    return doc["exports"][exportName];
}

devcore::EngineHost* devcoreEngineHost()
{
    return &engine();
}

FAKE_EXPORT void zyn_frs(char* text)
{
    std::free(text);
}

FAKE_EXPORT char* zyn_last_error(void)
{
    std::lock_guard lock(g_mutex);
    return devcoreOwnedString(g_lastError);
}

FAKE_EXPORT int32_t zyn_setup(const char* dir)
{
    std::lock_guard lock(g_mutex);
    g_dataDir = dir ? dir : "";
    return 0;
}

// The fake engine "starts" with the outbounds of the configuration's "O" list.
FAKE_EXPORT int32_t zyn_begin(const char* config)
{
    Json doc = Json::parse(config ? config : "", nullptr, false);
    if (!doc.is_object() || !doc.value("O", Json()).is_array()) {
        // Refused before the engine is touched, so the state of an earlier start stays.
        devcoreSetLastError("begin: configuration without outbounds");
        return -1;
    }
    std::lock_guard lock(engine().mutex);
    engine().outbounds.clear();
    for (const auto& o : doc["O"])
        engine().outbounds[o.value("t", std::string()) == "p0" ? "proxy" : o.value("t", std::string())] = o;
    engine().routing = doc.value("R", Json());
    engine().isRunning = true;
    return 0;
}

FAKE_EXPORT int32_t zyn_end(void)
{
    {
        // The lock ends with this block, before the groups are told: a call back into the engine
        // host from there would need the same non-recursive mutex.
        std::lock_guard lock(engine().mutex);
        engine().isRunning = false;
    }
    devcoreGroupsEngineStopped();
    return 0;
}

char* devcoreOwnedString(std::string_view text)
{
    // Taken with malloc because zyn_frs releases with free; the extra byte holds the terminator,
    // which a string_view need not have.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}
