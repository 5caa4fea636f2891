#pragma once

// The service's entry network: the candidate set of entry addresses ("entry.pool", and in
// cursor pages "entry.pool.page"), the probe reports the client sends back ("entry.probe"),
// and the test control that changes the set, breaks pages and reads the recorded reports.
//
// The demo set has one pool for the shadowsocks node, its entries on loopback ports that
// separate ss-server instances serve. The set's version travels on every encrypted reply in
// "x-tarn-entry-pool-version".

#include <httplib.h>

#include <mutex>
#include <string>
#include <vector>

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"
#include "devservice/wire_format.h"

namespace devservice {

class EntryOperations {
public:
    // The demo pool: origin 127.0.0.1:originPort, entries with priorities 20, 10, 5 ...
    EntryOperations(ServiceState& state, int originPort, std::vector<int> entryPorts);

    void install(OperationRegistry& registry, const SessionRegistry& sessions);
    void installControl(httplib::Server& control);

    static constexpr size_t kReplyLimit = 262144;

private:
    OperationResult pool(OperationContext& ctx);
    OperationResult page(OperationContext& ctx);
    OperationResult probe(OperationContext& ctx);
    Json networkSection(const Json& params) const; // caller holds mutex_
    void publishVersion(); // caller holds mutex_

    ServiceState& state_;
    mutable std::mutex mutex_;
    std::string version_;
    int revision_ = 1;
    Json probePolicy_;
    Json pools_; // pool id -> addresses, in order
    Json hosts_; // host -> pool id
    bool reprobe_ = false;
    size_t poolsPerPage_ = 1;
    std::string pageFault_; // "" | "cursor" | "version" | "oversize" | "missing_header"
    Json network_; // source_region, observation, policy_enabled, hint_key, reason; null: no section
    Json lanes_; // the pools' lanes document ("ext.lanes"); null: none
    std::vector<Json> probeReports_;
    std::vector<Json> requests_;
};

} // namespace devservice
