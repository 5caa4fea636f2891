#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zyn {

// Test scripting: the file named by ZYNCORE_CONTROL_FILE is read on every call, so a test
// can change it while the library is loaded. Shape:
//   {"exports": {"zyn_end": {"hang": true}, "zyn_begin": {"rc": -9, "last_error": "...",
//                "delay_ms": 200}},
//    "capabilities": {...} | "capabilities_text": "...",
//    "runtime_status": {...} | "runtime_status_text": "...",
//    "version": "...", "probe_target": "127.0.0.1:8080", "begin_config_copy": "/path"}
// A "hang" lasts until the file no longer asks for it. The transactional egress exports also
// take {"kill": "before" | "after"} (the process ends as kill -9 would, before the call takes
// effect or after its effect is persisted), and zyn_transactional_egress_switch takes
// {"outcome": "failed" | "superseded" | "committed_but_not_persisted" | "data_plane_unavailable"}
// for every switch while the file says so. With "begin_config_copy" every accepted zyn_begin
// writes its configuration text to that file (it holds the node's secrets: tests only).
class ControlFile {
public:
    static nlohmann::json read();
    // Whether a control file is named at all; without one nothing is ever scripted.
    static bool configured();
    // Applies the delay or hang scripted for an export, then returns the scripted code when
    // one is given (setting the scripted last error); nullopt lets the real call run.
    static std::optional<long long> apply(const char* exportName);
    // Scripted replacement text for a document, or nullopt.
    static std::optional<std::string> documentOverride(const char* objectKey, const char* textKey);
};

} // namespace zyn
