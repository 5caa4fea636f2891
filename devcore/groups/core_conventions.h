// What the export groups need from the library's base, and how they hand strings back.
//
// Strings returned across the C boundary are malloc'd, NUL-terminated UTF-8; the base's
// zyn_frs releases them with free(). The base provides the functions declared below.
#pragma once

#include <cstdlib>
#include <cstring>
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

// The control file's script for one export (for example {"rc": -1, "error": "...",
// "delay_ms": 200, "reply": {...}}), or nothing when the export is not scripted.
std::optional<nlohmann::ordered_json> devcoreScriptFor(const char* exportName);

// The running engine's outbounds and routing; null while no engine runs.
devcore::EngineHost* devcoreEngineHost();

// A core-owned copy of the text, released by zyn_frs (free()).
inline char* devcoreOwnedString(std::string_view text)
{
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out)
        return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}
