/*
 * Holds one update announcement and offers it twice: to devices as the operation app.check_update,
 * and on the control port, where it can also be replaced. Both routes build their answer in
 * reply(), so a seed shows up in the next device query. The mutex is held while the announcement
 * is read or changed.
 */
#include "devservice/update_operations.h"
#include "devservice/operation_helpers.h"

namespace devservice {

namespace {

} // namespace

// In mode none the version is still reported, but the URLs are emptied and the notes left out. The
// stored values remain and reappear with the next optional or forced seed.
Json UpdateOperations::reply() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == "none")
        return Json { { "has_update", false }, { "force_update", false }, { "latest_version", latestVersion_ },
            { "download_urls", Json::array() } };
    return Json { { "has_update", true }, { "force_update", mode_ == "forced" }, { "latest_version", latestVersion_ },
        { "release_notes", releaseNotes_ }, { "download_urls", downloadUrls_ } };
}

bool UpdateOperations::seed(const Json& body)
{
    if (!body.is_object())
        return false;
    // A missing mode counts as none, so a body with only latest_version turns the update off. An
    // unknown mode is refused before anything is stored.
    const std::string mode = body.value("mode", std::string("none"));
    if (mode != "none" && mode != "optional" && mode != "forced")
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    // Absent or wrongly typed fields keep their earlier value: seeding optional with 1.3.0 and
    // then just forced still announces 1.3.0.
    if (body.contains("latest_version") && body["latest_version"].is_string())
        latestVersion_ = body["latest_version"];
    if (body.contains("release_notes") && body["release_notes"].is_string())
        releaseNotes_ = body["release_notes"];
    if (body.contains("download_urls") && body["download_urls"].is_array())
        downloadUrls_ = body["download_urls"];
    return true;
}

void UpdateOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    // The handler captures this, so the object must live for as long as the operation can be
    // called. A version_code sent as text, such as "10240", is answered with 4001.
    registry.add("app.check_update", Operation { { kQuery }, true, sessions.guarded([this](OperationContext& ctx, const DevSession&) {
                                                    const Json& p = ctx.params;
                                                    if (!p.contains("platform") || !p["platform"].is_string() || !p.contains("version_code")
                                                        || !p["version_code"].is_number_integer())
                                                        return OperationResult { 4001, "platform and version_code required", Json() };
                                                    return OperationResult { 0, "ok", reply() };
                                                }) });
}

void UpdateOperations::installControl(httplib::Server& control)
{
    control.Get("/control/update",
        [this](const httplib::Request&, httplib::Response& res) { res.set_content(reply().dump(), "application/json"); });
    control.Post("/control/update", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBoundedJson(req.body);
        if (!seed(body)) {
            res.status = 400;
            res.set_content(R"({"error":"mode must be none, optional or forced"})", "application/json");
            return;
        }
        // reply() locks the same non-recursive mutex, so it must run after seed() has released it.
        res.set_content(reply().dump(), "application/json");
    });
}

} // namespace devservice
