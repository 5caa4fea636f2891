#include "devservice/test_control.h"

#include "devservice/doh_routes.h"
#include "devservice/exchange.h"

namespace devservice {

namespace {

using Handler = std::function<Json(const Json& body)>;

struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

httplib::Server::Handler wrap(Handler fn)
{
    return [fn](const httplib::Request& req, httplib::Response& res) {
        Json body = req.body.empty() ? Json::object() : parseBoundedJson(req.body);
        if (body.is_discarded())
            return sendJson(res, Json { { "error", "body is not JSON" } }, 400);
        try {
            sendJson(res, fn(body));
        } catch (const std::exception& e) {
            sendJson(res, Json { { "error", e.what() } }, 400);
        }
    };
}

// The keys themselves are listed so that tests can look for them where they must not be.
Json keysJson(const ServiceState& s)
{
    Json a = Json::array();
    for (const auto& [id, k] : s.keys)
        a.push_back({ { "key_id", id }, { "device_id", k.deviceId }, { "expires_at", k.expiresAt }, { "revoked", k.revoked },
            { "superseded_at", k.supersededAt }, { "aes_key", base64Encode(k.aesKey) }, { "refresh_credential", k.refreshCredential } });
    return a;
}

} // namespace

void TestControl::install(httplib::Server& server)
{
    server.Get("/control/health", wrap([](const Json&) { return Json { { "ok", true } }; }));

    server.Get("/control/requests", wrap([this](const Json&) {
        std::lock_guard lock(state_.mutex());
        return state_.logJson();
    }));
    server.Delete("/control/requests", wrap([this](const Json&) {
        std::lock_guard lock(state_.mutex());
        state_.clearLog();
        return Json { { "ok", true } };
    }));

    server.Post("/control/faults", wrap([this](const Json& body) {
        Json rules = body.is_array() ? body : Json::array({ body });
        std::vector<FaultRule> parsed;
        for (const auto& r : rules) {
            std::string error;
            auto rule = FaultRule::fromJson(r, error);
            if (!rule)
                throw BadRequest(error);
            parsed.push_back(*rule);
        }
        std::lock_guard lock(state_.mutex());
        for (auto& r : parsed)
            state_.addFault(r);
        return state_.faultsJson();
    }));
    server.Get("/control/faults", wrap([this](const Json&) {
        std::lock_guard lock(state_.mutex());
        return state_.faultsJson();
    }));
    server.Delete("/control/faults", wrap([this](const Json&) {
        std::lock_guard lock(state_.mutex());
        state_.clearFaults();
        return Json { { "ok", true } };
    }));

    server.Get("/control/keys", wrap([this](const Json&) {
        std::lock_guard lock(state_.mutex());
        return keysJson(state_);
    }));
    // {"key_id": id} or {"device_id": id} or {} for every key.
    auto forKeys = [this](const Json& body, const std::function<void(SessionKey&)>& fn) {
        std::string keyId = body.value("key_id", "");
        std::string deviceId = body.value("device_id", "");
        std::lock_guard lock(state_.mutex());
        int n = 0;
        for (auto& [id, k] : state_.keys) {
            if (!keyId.empty() && id != keyId)
                continue;
            if (!deviceId.empty() && k.deviceId != deviceId)
                continue;
            fn(k);
            ++n;
        }
        return Json { { "changed", n }, { "keys", keysJson(state_) } };
    };
    server.Post("/control/keys/expire", wrap([this, forKeys](const Json& body) {
        int64_t at = state_.now() - 1;
        return forKeys(body, [at](SessionKey& k) { k.expiresAt = at; });
    }));
    server.Post(
        "/control/keys/revoke", wrap([forKeys](const Json& body) { return forKeys(body, [](SessionKey& k) { k.revoked = true; }); }));
    server.Post("/control/keys/lifetime", wrap([this](const Json& body) {
        int64_t s = body.at("seconds").get<int64_t>();
        if (s < 1)
            throw BadRequest("seconds must be at least 1");
        std::lock_guard lock(state_.mutex());
        state_.keyLifetimeSeconds = s;
        return Json { { "seconds", s } };
    }));

    // {"refresh_credential": text, "aes_key_bytes": n, "data_members": {...}}; {} restores.
    server.Post("/control/keys/issue", wrap([this](const Json& body) {
        ServiceState::KeyIssue issue;
        if (body.contains("refresh_credential"))
            issue.refreshCredential = body["refresh_credential"].get<std::string>();
        // RSA-2048 OAEP with SHA-256 seals at most 190 bytes.
        if (issue.refreshCredential && issue.refreshCredential->size() > 190)
            throw BadRequest("refresh_credential must be at most 190 bytes");
        int64_t n = body.value("aes_key_bytes", int64_t { 32 });
        if (n < 1 || n > 190)
            throw BadRequest("aes_key_bytes must be 1..190");
        issue.aesKeyBytes = static_cast<size_t>(n);
        issue.dataMembers = body.value("data_members", Json::object());
        if (!issue.dataMembers.is_object())
            throw BadRequest("data_members must be an object");
        std::lock_guard lock(state_.mutex());
        state_.keyIssue = issue;
        return Json { { "ok", true } };
    }));

    // {"user_id": u, "max_devices": n} (0: unlimited) and/or {"heartbeat_seconds": s}.
    server.Post("/control/devices", wrap([this](const Json& body) {
        std::lock_guard lock(state_.mutex());
        if (body.contains("max_devices"))
            state_.devices.limits[body.at("user_id").get<std::string>()] = body.at("max_devices").get<int64_t>();
        if (body.contains("heartbeat_seconds"))
            state_.devices.heartbeatSeconds = body.at("heartbeat_seconds").get<int64_t>();
        return state_.devices.allJson(state_.now());
    }));
    server.Get("/control/devices", wrap([this](const Json&) {
        std::lock_guard lock(state_.mutex());
        return state_.devices.allJson(state_.now());
    }));
    // {"device_id": id}: its next heartbeat is answered as kicked, or as offline by the limit.
    auto forDevice = [this](const Json& body, const std::function<void(DeviceRecord&)>& fn) {
        std::lock_guard lock(state_.mutex());
        auto it = state_.devices.devices.find(body.at("device_id").get<std::string>());
        if (it == state_.devices.devices.end())
            throw BadRequest("no such device");
        fn(it->second);
        return state_.devices.allJson(state_.now());
    };
    server.Post(
        "/control/devices/kick", wrap([forDevice](const Json& body) { return forDevice(body, [](DeviceRecord& d) { d.kicked = true; }); }));
    server.Post("/control/devices/offline",
        wrap([forDevice](const Json& body) { return forDevice(body, [](DeviceRecord& d) { d.offlineByLimit = true; }); }));

    server.Post("/control/clock", wrap([this](const Json& body) {
        state_.setClockOffset(body.at("offset_seconds").get<int64_t>());
        return Json { { "now", state_.now() } };
    }));
    server.Post("/control/tenant", wrap([this](const Json& body) {
        std::lock_guard lock(state_.mutex());
        state_.tenantDisabled = body.at("disabled").get<bool>();
        return Json { { "disabled", state_.tenantDisabled } };
    }));
    server.Post("/control/transport", wrap([this](const Json& body) {
        TransportSettings s;
        s.revision = body.value("revision", int64_t { 1 });
        s.enabled = body.value("enabled", false);
        s.expiresAt = body.value("expires_at", int64_t { 0 });
        s.httpsFallback = body.value("https_fallback", true);
        if (body.contains("payload_members")) {
            if (!body["payload_members"].is_object())
                throw BadRequest("payload_members must be an object");
            s.members = body["payload_members"];
        }
        if (body.contains("drop_members"))
            s.dropMembers = body["drop_members"].get<std::vector<std::string>>();
        documents_.setTransport(s);
        return documents_.signedTransportDocument();
    }));

    // {"name": host, "records": [{"type": 1|28|5, "data": text, "ttl": n}]} replaces the host's
    // records; {"name": host, "type": n, "answer": raw JSON or text} answers that question verbatim.
    server.Post("/control/doh", wrap([this](const Json& body) {
        std::string host = DohRoutes::normalizeHost(body.at("name").get<std::string>());
        std::lock_guard lock(state_.mutex());
        if (body.contains("answer")) {
            state_.dohOverrides[host + "/" + std::to_string(body.at("type").get<int>())] = body["answer"];
        } else {
            std::vector<DohRecord> records;
            for (const auto& r : body.at("records"))
                records.push_back({ r.at("type").get<int>(), r.at("data").get<std::string>(), r.value("ttl", 60) });
            state_.dohRecords[host] = records;
        }
        return Json { { "ok", true } };
    }));
    server.Delete("/control/doh", wrap([this](const Json&) {
        std::lock_guard lock(state_.mutex());
        state_.dohOverrides.clear();
        return Json { { "ok", true } };
    }));

    server.Get("/control/demo", wrap([this](const Json&) { return demo_.toJson(); }));
}

} // namespace devservice
