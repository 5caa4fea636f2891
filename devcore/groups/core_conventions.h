// What the export groups need from the library's base. The base provides every function
// declared here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace devcore {
class EngineHost;
}

// Records the text that the next zyn_last_error returns (copied by the base).
void devcoreSetLastError(const char* text);

// The data directory given to zyn_setup, or an empty text before it was called.
std::string devcoreDataDirectory();

// The control file's script for one export (for example {"rc": -1, "last_error": "...",
// "delay_ms": 200, "hang": true, "reply": {...}}), read afresh on every call, or nothing when
// the export is not scripted.
std::optional<nlohmann::ordered_json> devcoreScriptFor(const char* exportName);

// Whether a control file is named; without one no export is ever scripted.
bool devcoreControlFileConfigured();

// The running engine's outbounds and routing; null while no engine runs.
devcore::EngineHost* devcoreEngineHost();

// A core-owned NUL-terminated copy of the text, released exactly once by zyn_frs.
char* devcoreOwnedString(std::string_view text);
