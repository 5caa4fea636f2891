#pragma once

// The operator's notices ("notice.list"): a fixed set covering what the client must render
// safely: an HTML notice (a safe and a javascript link, an image on an operator host and one
// elsewhere, a script and an event handler), a Markdown notice (links of several schemes, an
// image off the operator's hosts, a reference link), a plain one, one dated only by
// "createdAt" and one without a date.
//
// Test control: GET /control/notices answers the list; POST /control/notices {"items": [...]}
// replaces it; DELETE /control/notices restores the fixed set.
//
// Threads: server threads; one mutex guards the list.

#include <httplib.h>

#include <mutex>

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class NoticeOperations {
public:
    static Json demoNotices();

    void install(OperationRegistry& registry, const SessionRegistry& sessions);
    void installControl(httplib::Server& control);

private:
    std::mutex mutex_;
    Json items_ = demoNotices();
};

} // namespace devservice
