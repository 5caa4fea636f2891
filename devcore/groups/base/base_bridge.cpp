// The groups' conventions provided by the library's base: core-owned texts and the last error
// of CoreRuntime, the data directory of zyn_setup, the control file, and the running engine
// as the host of swaps and routing reloads.
#include <memory>

#include "control_file.h"
#include "core_config.h"
#include "core_runtime.h"
#include "devcore/groups/core_conventions.h"
#include "devcore/groups/host/engine_host.h"
#include "engine.h"

namespace {

using json = nlohmann::json;

// Gives the engine's short tag for the three long outbound names, so "proxy" becomes "p0". Any
// other text passes unchanged, which means a caller may also hand in "p0" itself.
std::string compactTag(const std::string& installed)
{
    if (installed == "proxy")
        return "p0";
    if (installed == "direct")
        return "d0";
    if (installed == "block")
        return "x0";
    return installed;
}

// Parses the engine's outbounds with some of them replaced (and a routing section) as one
// configuration, so a swap or reload is held to the same rules as zyn_begin.
bool parseWith(const std::vector<zyn::OutboundConfig>& current, const std::map<std::string, json>& replaced, const json* routing,
    zyn::CoreConfig& out, std::string& error, int& code)
{
    // Each inner pair starts with a string, so nlohmann reads the braces as an object holding two
    // empty lists, not as an array of arrays.
    json doc = { { "I", json::array() }, { "O", json::array() } };
    // Walking the current list keeps its order and length: with p0, d0 and x0 running and a
    // replacement for d0, the result is p0, the new d0, x0. A replacement whose tag no current
    // outbound has adds nothing.
    for (const auto& oc : current) {
        auto it = replaced.find(oc.tag);
        doc["O"].push_back(it != replaced.end() ? it->second : oc.description);
    }
    if (routing)
        doc["R"] = *routing;
    return zyn::parseCoreConfig(doc.dump(), out, error, code);
}

// Stores no engine. Each call takes its own shared pointer, which keeps that engine alive until
// the call returns even if the runtime lets go of it meanwhile.
class RunningEngineHost : public devcore::EngineHost {
public:
    bool running() const override { return engine() != nullptr; }

    bool hasOutbound(const std::string& installedTag) const override
    {
        auto e = engine();
        return e && e->hasOutbound(compactTag(installedTag));
    }

    int64_t replaceOutbounds(
        const std::vector<devcore::OutboundReplacement>& list, bool terminateDisplaced, std::string& errorCode) override
    {
        auto e = engine();
        if (!e) {
            errorCode = "not_running";
            return -1;
        }
        std::map<std::string, json> replaced;
        for (const auto& r : list) {
            json outbound = json(r.outbound);
            // Overwrites a tag the caller may have put in the description. The map key uses the
            // same compact form, so the parsed outbounds can be found again by tag below.
            outbound["t"] = compactTag(r.installedTag);
            replaced[compactTag(r.installedTag)] = outbound;
        }
        zyn::CoreConfig parsed;
        std::string error;
        int code = zyn::kBeginOk;
        if (!parseWith(e->outboundConfigs(), replaced, nullptr, parsed, error, code)) {
            // The caller gets one of two short codes; the parser's own text goes only to the log.
            // The engine has not been touched yet.
            errorCode = code == zyn::kBeginUnsupportedOutbound ? "unsupported_kind" : "invalid_outbound";
            zyn::CoreRuntime::instance().log("[Core] outbound swap refused: " + error);
            return -1;
        }
        // The parse covered the whole set, but only the replaced outbounds are handed on, so the
        // others stay out of the swap.
        std::vector<zyn::OutboundConfig> configs;
        for (const auto& oc : parsed.outbounds)
            if (replaced.count(oc.tag))
                configs.push_back(oc);
        return e->replaceOutbounds(configs, terminateDisplaced, errorCode);
    }

    bool applyRouting(const nlohmann::ordered_json& routing, std::string& error) override
    {
        auto e = engine();
        if (!e) {
            error = "not_running";
            return false;
        }
        const json section = json(routing);
        zyn::CoreConfig parsed;
        int code = zyn::kBeginOk;
        // The current outbounds go in unreplaced next to the new section. If parsing fails, the
        // old routing stays in force and error is left to the parser.
        if (!parseWith(e->outboundConfigs(), {}, &section, parsed, error, code))
            return false;
        e->replaceRouting(parsed.domainStrategy, std::move(parsed.rules));
        zyn::CoreRuntime::instance().log("[Core] routing reloaded for new connections");
        return true;
    }

private:
    static std::shared_ptr<zyn::Engine> engine()
    {
        auto& rt = zyn::CoreRuntime::instance();
        // Null is how the callers above learn that nothing is running.
        return rt.running() ? rt.currentEngine() : nullptr;
    }
};

} // namespace

void devcoreSetLastError(const char* text)
{
    zyn::CoreRuntime::instance().setLastError(text ? text : "");
}

std::string devcoreDataDirectory()
{
    return zyn::CoreRuntime::instance().dataDir();
}

std::optional<nlohmann::ordered_json> devcoreScriptFor(const char* exportName)
{
    json doc = zyn::ControlFile::read();
    // The order matters: operator[] throws on text or numbers, so each level is known to be an
    // object before it is indexed.
    if (!doc.is_object() || !doc.contains("exports") || !doc["exports"].is_object() || !doc["exports"].contains(exportName))
        return std::nullopt;
    // The document was read into plain json, which sorts keys, so objects come out in alphabetical
    // order and not in the order of the control file.
    return nlohmann::ordered_json(doc["exports"][exportName]);
}

bool devcoreControlFileConfigured()
{
    return zyn::ControlFile::configured();
}

devcore::EngineHost* devcoreEngineHost()
{
    // Created on the first call and never deleted, so the pointer stays valid even while other
    // statics are destroyed at exit.
    static auto* host = new RunningEngineHost;
    return host;
}

char* devcoreOwnedString(std::string_view text)
{
    return zyn::CoreRuntime::instance().give(std::string(text));
}
