/*
 * Answers DNS queries from tables in the service state. The handler checks the parameters and
 * normalizes the host, then looks for an override for that host and type, which replaces the
 * entire reply. Without one it walks the records along their aliases and builds the JSON document.
 * The state's mutex is held from the override lookup until the response is filled.
 */
#include "devservice/doh_routes.h"

#include <algorithm>
#include <set>

#include "devservice/exchange.h"

namespace devservice {

// Lowercases and strips dots at both ends, so "Example.COM." becomes "example.com". A name made
// only of dots becomes empty.
std::string DohRoutes::normalizeHost(std::string host)
{
    // The unsigned char parameter matters: tolower is undefined for negative values, which plain
    // char can hold.
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t a = host.find_first_not_of('.');
    if (a == std::string::npos)
        return "";
    size_t b = host.find_last_not_of('.');
    return host.substr(a, b - a + 1);
}

void DohRoutes::install(httplib::Server& server)
{
    server.Get("/dns-query", [this](const httplib::Request& req, httplib::Response& res) {
        runExchange(state_, "/dns-query", req, res, [this](Exchange& ex) {
            std::string name = ex.req.get_param_value("name");
            std::string typeText = ex.req.get_param_value("type");
            if (name.empty() || name.size() > 253 || (typeText != "1" && typeText != "28"))
                return sendJson(ex.res, Json { { "Status", 1 }, { "Comment", "name and type 1 or 28 required" } }, 400);
            // Cannot throw, since the text is already known to be "1" or "28".
            int type = std::stoi(typeText);
            std::string host = normalizeHost(name);
            Json doc = Json::object();
            std::lock_guard lock(state_.mutex());
            // Keys look like "example.com/28", so each address type is overridden separately.
            auto override = state_.dohOverrides.find(host + "/" + typeText);
            if (override != state_.dohOverrides.end()) {
                ex.res.status = 200;
                // A string goes out verbatim, which lets a test send a body that is not valid
                // JSON. Other values are serialized.
                ex.res.set_content(
                    override->second.is_string() ? override->second.get<std::string>() : override->second.dump(), "application/dns-json");
                return;
            }
            Json answers = Json::array();
            // Follow CNAMEs from the asked host; record order: the chain, then the addresses.
            std::string current = host;
            std::set<std::string> visited;
            bool known = false;
            // insert fails for a name already seen, which ends alias loops: a to b to a stops
            // after two rounds.
            while (visited.insert(current).second) {
                auto it = state_.dohRecords.find(current);
                if (it == state_.dohRecords.end())
                    break;
                known = true;
                std::string next;
                for (const auto& r : it->second) {
                    // Aliases are reported whichever type was asked for. If a name has several,
                    // all are listed and the last is followed.
                    if (r.type == 5) {
                        answers.push_back({ { "name", current + "." }, { "type", 5 }, { "TTL", r.ttl }, { "data", r.data + "." } });
                        next = r.data;
                    } else if (r.type == type) {
                        answers.push_back({ { "name", current + "." }, { "type", r.type }, { "TTL", r.ttl }, { "data", r.data } });
                    }
                }
                if (next.empty())
                    break;
                current = next;
            }
            // Status 3 (no such name) applies only when the asked host has no entry. A host
            // without addresses of the asked type, or an alias to an unknown name, gives 0.
            doc["Status"] = known ? 0 : 3;
            doc["TC"] = false;
            doc["RD"] = true;
            doc["RA"] = true;
            doc["AD"] = false;
            doc["CD"] = false;
            doc["Question"] = Json::array({ { { "name", host + "." }, { "type", type } } });
            if (!answers.empty())
                doc["Answer"] = answers;
            ex.res.status = 200;
            ex.res.set_content(doc.dump(), "application/dns-json");
        });
    });
}

} // namespace devservice
