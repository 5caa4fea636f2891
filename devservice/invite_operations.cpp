#include "devservice/invite_operations.h"
#include "devservice/operation_helpers.h"

namespace devservice {

namespace {
}

InviteOperations::Invites& InviteOperations::of(const std::string& accountId)
{
    Invites& invites = accounts_[accountId];
    if (invites.codes.empty())
        invites.codes.push_back("DEMO" + accountId.substr(accountId.size() > 4 ? accountId.size() - 4 : 0));
    return invites;
}

void InviteOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    registry.add("invite.info", Operation { { kQuery }, true, sessions.guarded([this](OperationContext&, const DevSession& s) {
                                               std::lock_guard lock(mutex_);
                                               const Invites& invites = of(s.accountId);
                                               Json d = { { "codes", invites.codes }, { "code", invites.codes.back() }, { "count", count_ },
                                                   { "commission", commission_ } };
                                               return OperationResult { 0, "ok", d };
                                           }) });
    registry.add("invite.generate", Operation { { kQuery }, true, sessions.guarded([this](OperationContext&, const DevSession& s) {
                                                   std::lock_guard lock(mutex_);
                                                   Invites& invites = of(s.accountId);
                                                   const std::string code = "NEW" + std::to_string(++generated_);
                                                   invites.codes.insert(invites.codes.begin(), code);
                                                   return OperationResult { 0, "ok", Json { { "code", code } } };
                                               }) });
}

void InviteOperations::installControl(httplib::Server& control)
{
    control.Post("/control/invite", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = parseBoundedJson(req.body);
        if (!body.is_object()) {
            res.status = 400;
            return;
        }
        std::lock_guard lock(mutex_);
        if (body.contains("count") && body["count"].is_number_integer())
            count_ = body["count"].get<int64_t>();
        if (body.contains("commission") && body["commission"].is_number())
            commission_ = body["commission"].get<double>();
        res.set_content("{}", "application/json");
    });
    control.Get("/control/invite", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        Json accounts = Json::object();
        for (const auto& [id, invites] : accounts_)
            accounts[id] = invites.codes;
        res.set_content(Json { { "count", count_ }, { "commission", commission_ }, { "codes", accounts } }.dump(), "application/json");
    });
}

} // namespace devservice
