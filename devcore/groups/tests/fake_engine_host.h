// An engine host for unit tests: outbounds by installed tag, the routing section, and a switch
// to refuse replacements.
#pragma once

#include <map>
#include <string>

#include "devcore/groups/host/engine_host.h"

// Keeps what it is given in public fields, so a test can set the engine's answers beforehand and
// read the effects afterwards. A non-empty refuseWith makes both changing calls fail with that
// text and leave outbounds and routing untouched. It takes no lock, so threads sharing it must
// synchronise themselves.
class FakeEngineHost : public devcore::EngineHost {
public:
    bool running() const override { return isRunning; }
    bool hasOutbound(const std::string& tag) const override { return outbounds.count(tag) > 0; }
    int64_t replaceOutbounds(const std::vector<devcore::OutboundReplacement>& list, bool terminate, std::string& code) override
    {
        // Counted before the refusal check, so refused calls count too.
        ++replaceCalls;
        if (!refuseWith.empty()) {
            code = refuseWith;
            return -1;
        }
        for (const auto& r : list)
            outbounds[r.installedTag] = r.outbound;
        lastTerminate = terminate;
        return terminate ? displaced : 0;
    }
    bool applyRouting(const nlohmann::ordered_json& r, std::string& error) override
    {
        if (!refuseWith.empty()) {
            error = refuseWith;
            return false;
        }
        routing = r;
        return true;
    }

    bool isRunning = true;
    std::map<std::string, nlohmann::ordered_json> outbounds;
    nlohmann::ordered_json routing;
    std::string refuseWith;
    // Returned as the number of ended connections, but only when the caller asks to terminate.
    int64_t displaced = 0;
    bool lastTerminate = false;
    int replaceCalls = 0;
};
