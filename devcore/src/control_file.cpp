/*
 * Lets a JSON file steer the library's exports during tests. Each query reads the file anew and
 * falls back to an empty object, so a missing or unreadable script means normal behaviour. An
 * export's script is applied in a fixed order: delay, hang, last error, then return code.
 */
#include "control_file.h"

#include "core_runtime.h"

#include "devcore/groups/json/json_checks.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zyn {

using nlohmann::json;

bool ControlFile::configured()
{
    const char* path = std::getenv("ZYNCORE_CONTROL_FILE");
    return path && *path;
}

json ControlFile::read()
{
    const char* path = std::getenv("ZYNCORE_CONTROL_FILE");
    if (!path || !*path)
        return json::object();
    std::ifstream in(path);
    if (!in)
        return json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // Depth is checked before parsing, and parsing reports errors as a discarded value instead of
    // throwing, so a half-written file counts as no script.
    json doc = devcore::withinJsonDepth(text) ? json::parse(text, nullptr, false) : json(json::value_t::discarded);
    return doc.is_object() ? doc : json::object();
}

static json scriptFor(const json& doc, const char* name)
{
    if (!doc.contains("exports") || !doc["exports"].is_object())
        return json::object();
    const json& ex = doc["exports"];
    return ex.contains(name) && ex[name].is_object() ? ex[name] : json::object();
}

// A script without "rc" can still delay the call or set the last error, after which the real call
// runs.
std::optional<long long> ControlFile::apply(const char* exportName)
{
    json script = scriptFor(read(), exportName);
    if (script.empty())
        return std::nullopt;
    if (script.contains("delay_ms") && script["delay_ms"].is_number_integer())
        std::this_thread::sleep_for(std::chrono::milliseconds(script["delay_ms"].get<long long>()));
    if (script.contains("hang") && script["hang"] == true) {
        CoreRuntime::instance().log(std::string("[Control] ") + exportName + " hangs as scripted");
        while (scriptFor(read(), exportName).contains("hang") && scriptFor(read(), exportName)["hang"] == true)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The script is read again so that the error and code come from the version of the file
        // that ended the hang.
        script = scriptFor(read(), exportName);
    }
    if (script.contains("last_error") && script["last_error"].is_string())
        CoreRuntime::instance().setLastError(script["last_error"].get<std::string>());
    if (script.contains("rc") && script["rc"].is_number_integer())
        return script["rc"].get<long long>();
    return std::nullopt;
}

std::optional<std::string> ControlFile::documentOverride(const char* objectKey, const char* textKey)
{
    json doc = read();
    // The text form wins over the object and is returned verbatim, so it can even supply invalid
    // JSON.
    if (doc.contains(textKey) && doc[textKey].is_string())
        return doc[textKey].get<std::string>();
    if (doc.contains(objectKey))
        return doc[objectKey].dump();
    return std::nullopt;
}

} // namespace zyn
