#pragma once

// "app.check_update": the answer a test seeded, "none" (the default), "optional" or
// "forced", settable through the test control:
//   POST /control/update {"mode", "latest_version", "release_notes", "download_urls"}
//   GET /control/update
// The download links default to one https link on the service's download host.

#include <httplib.h>

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

#include <mutex>

namespace devservice {

class UpdateOperations {
public:
    void install(OperationRegistry& registry, const SessionRegistry& sessions);
    void installControl(httplib::Server& control);

    // The reply for the current seed (shared by the handler and its test).
    Json reply() const;
    // Takes a control body; false (nothing changed) for an unknown mode.
    bool seed(const Json& body);

private:
    mutable std::mutex mutex_;
    std::string mode_ = "none";
    std::string latestVersion_ = "1.2.41";
    std::string releaseNotes_ = "Fixes and improvements.";
    Json downloadUrls_
        = Json::array({ Json { { "name", "Debian package" }, { "url", "https://downloads.velmora.test/velmora_1.2.41_amd64.deb" } } });
};

} // namespace devservice
