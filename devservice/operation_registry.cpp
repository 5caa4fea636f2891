#include "devservice/operation_registry.h"

namespace devservice {

const Operation* OperationRegistry::find(const std::string& name) const
{
    auto it = ops_.find(name);
    return it == ops_.end() ? nullptr : &it->second;
}

std::vector<std::string> OperationRegistry::names() const
{
    std::vector<std::string> out;
    for (const auto& [name, _] : ops_)
        out.push_back(name);
    return out;
}

OperationRegistry OperationRegistry::withBuiltins()
{
    OperationRegistry r;
    r.add("service.health",
        Operation { { "/api/v3/client/query", "/api/v3/client/pre-auth/query" }, false, [](OperationContext& ctx) {
                       OperationResult res;
                       res.data = Json { { "status", "ok" }, { "server_time", ctx.state.now() }, { "airport_id", ctx.state.airportId() } };
                       return res;
                   } });
    return r;
}

} // namespace devservice
