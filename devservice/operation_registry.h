#pragma once

// The one place where a query operation name maps to its handler. Later operations are
// added with add(); an unknown name is answered with the service's "unknown action" code.

#include <functional>
#include <map>
#include <set>
#include <string>

#include "devservice/service_state.h"

namespace devservice {

inline constexpr int kUnknownActionCode = 1004;

struct OperationContext {
    std::string route;
    std::string operation;
    Json params; // the body's "p", an object
    Json session; // the body's "s", a text or null
    std::string deviceId;
    std::string keyId;
    ServiceState& state;
};

struct OperationResult {
    int code = 0;
    std::string message = "ok";
    Json data = Json::object();
};

struct Operation {
    std::set<std::string> routes; // the encrypted routes that accept it
    bool requiresSession = false;
    std::function<OperationResult(OperationContext&)> handler;
};

class OperationRegistry {
public:
    void add(const std::string& name, Operation op) { ops_[name] = std::move(op); }
    const Operation* find(const std::string& name) const;
    std::vector<std::string> names() const;

    // Registers the operations this build serves.
    static OperationRegistry withBuiltins();

private:
    std::map<std::string, Operation> ops_;
};

} // namespace devservice
