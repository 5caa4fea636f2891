#include "devservice/notice_operations.h"
#include "devservice/operation_helpers.h"

namespace devservice {

namespace {
}

Json NoticeOperations::demoNotices()
{
    Json items = Json::array();
    items.push_back({ { "id", 101 }, { "title", "Network upgrade tonight" },
        { "content",
            "<p>We are upgrading the <strong>Tokyo</strong> and <em>Frankfurt</em> entries tonight.</p>"
            "<p>Read the <a href=\"https://status.velmora.app/maintenance\" target=\"_blank\">status page</a> or "
            "<a href=\"javascript:alert(1)\">this unsafe link</a>.</p>"
            "<img src=\"https://cdn.velmora.app/banner.png\" alt=\"banner\"><img src=\"https://tracker.example.net/pixel.png\">"
            "<script>alert('x')</script><p onclick=\"steal()\">Thank you for your patience.</p>" },
        { "created_at", 1765929600 }, { "updated_at", "2025-12-17T08:00:00Z" } });
    items.push_back({ { "id", 102 }, { "title", "New plans" },
        { "content",
            "## Spring plans\n\n"
            "- **Annual** plan: two months free\n"
            "- Read the [plan guide](https://www.velmora.app/plans) or write to [support](mailto:support@velmora.app)\n"
            "- [Not a link](javascript:alert(2)) and [neither is this][evil]\n\n"
            "![chart](https://images.example.org/chart.png)\n\n"
            "[evil]: javascript:alert(3)\n" },
        { "created_at", "2025-12-10T09:30:00+08:00" } });
    items.push_back({ { "id", 103 }, { "title", "Holiday support hours" },
        { "content", "Support answers from 9:00 to 18:00 during the holidays.\nThank you!" }, { "createdAt", 1764547200 } });
    items.push_back({ { "id", 104 }, { "title", "Welcome" }, { "content", "Welcome to the service." }, { "created_at", nullptr } });
    return items;
}

void NoticeOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    registry.add("notice.list", Operation { { kQuery }, true, sessions.guarded([this](OperationContext&, const DevSession&) {
                                               std::lock_guard lock(mutex_);
                                               return OperationResult { 0, "ok", Json { { "items", items_ } } };
                                           }) });
}

void NoticeOperations::installControl(httplib::Server& control)
{
    control.Get("/control/notices", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        res.set_content(Json { { "items", items_ } }.dump(), "application/json");
    });
    control.Post("/control/notices", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBoundedJson(req.body);
        if (!body.is_object() || !body.contains("items")) {
            res.status = 400;
            return;
        }
        std::lock_guard lock(mutex_);
        items_ = body["items"];
        res.set_content("{}", "application/json");
    });
    control.Delete("/control/notices", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        items_ = demoNotices();
        res.set_content("{}", "application/json");
    });
}

} // namespace devservice
