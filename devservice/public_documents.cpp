#include "devservice/public_documents.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <openssl/pem.h>
#include <sys/stat.h>

namespace devservice {

namespace {

// The 38 client mutations and where each one goes.
struct MutationRow {
    const char* action;
    bool preAuth;
    bool durable;
    const char* path;
};

const MutationRow kMutations[] = {
    { "auth.send_verify", true, true, nullptr },
    { "auth.forget", true, true, nullptr },
    { "airport.2fa_verify", true, true, nullptr },
    { "qr.init", true, true, nullptr },
    { "qr.status", true, true, nullptr },
    { "qr.from_panel", true, true, nullptr },
    { "auth.confirm_desktop", false, true, nullptr },
    { "user.change_pwd", false, true, nullptr },
    { "user.reset_sub", false, true, nullptr },
    { "user.delete", false, true, nullptr },
    { "device.register", false, true, nullptr },
    { "device.remove", false, true, nullptr },
    { "device.checkin", false, true, nullptr },
    { "device.heartbeat", false, false, nullptr },
    { "session.refresh", false, false, nullptr },
    { "entry.probe", false, false, nullptr },
    { "plan.order", false, true, nullptr },
    { "plan.pay", false, true, nullptr },
    { "order.cancel", false, true, nullptr },
    { "coupon.check", false, true, nullptr },
    { "user.redeem", false, true, nullptr },
    { "invite.generate", false, true, nullptr },
    { "user.preview_rule_subscription", false, true, nullptr },
    { "user.add_rule_subscription", false, true, nullptr },
    { "user.create_rule_subscription_from_entries", false, true, nullptr },
    { "user.update_rule_subscription", false, true, nullptr },
    { "user.remove_rule_subscription", false, true, nullptr },
    { "user.refresh_rule_subscriptions", false, true, nullptr },
    { "user.set_default_rule_group_enabled", false, true, nullptr },
    { "user.fork_default_rule_group", false, true, nullptr },
    { "user.fork_rule_subscription", false, true, nullptr },
    { "user.update_rule_entries", false, true, nullptr },
    { "cs.open", false, true, nullptr },
    { "cs.send", false, true, nullptr },
    { "cs.send_image", false, true, "/api/v3/client/cs/image" },
    { "client.telemetry.ingest", false, false, "/api/v3/client/telemetry" },
    { "client.telemetry.preauth", true, false, "/api/v3/client/telemetry" },
    { "client.crash.report", false, false, "/api/v3/client/crash-report" },
};

const char* kReadActions[] = { "user.info", "mw.addresses", "device.list", "system.caps", "user.entitlement.watch", "user.sub",
    "notice.list", "app.check_update", "plan.list", "pay.methods", "user.transfer", "invite.info", "order.list", "order.detail",
    "cs.history", "user.bundle_runtime_fetch", "user.routing_rules", "user.preview_rule_entries", "user.list_rule_subscriptions",
    "user.list_rule_entries", "entry.pool", "entry.pool.page" };

bool isRuleOperation(const std::string& a)
{
    return a.rfind("user.", 0) == 0 && a.find("rule_") != std::string::npos && a != "user.routing_rules";
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

Pkey loadOrCreateKey(const std::filesystem::path& p)
{
    std::unique_ptr<FILE, FileCloser> in(fopen(p.c_str(), "r"));
    if (in) {
        Pkey k(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        if (k && EVP_PKEY_base_id(k.get()) == EVP_PKEY_ED25519)
            return k;
    }
    Pkey k = ed25519Generate();
    std::unique_ptr<FILE, FileCloser> out(fopen(p.c_str(), "w"));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
    chmod(p.c_str(), 0600);
    PEM_write_PrivateKey(out.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return k;
}

} // namespace

PublicDocuments::PublicDocuments(std::string airportId, std::string apiOrigin, std::string dohUrl, const std::filesystem::path& stateDir)
    : airportId_(std::move(airportId))
    , apiOrigin_(std::move(apiOrigin))
    , dohUrl_(std::move(dohUrl))
    , key_(loadOrCreateKey(stateDir / "transport_key.pem"))
{
}

Json PublicDocuments::bootstrap() const
{
    Json features = { { "enable_register", true }, { "enable_payment", true }, { "enable_invite", true }, { "enable_checkin", true },
        { "enable_transfer", false }, { "email_verify", false }, { "send_verify", false }, { "recaptcha_enable", false },
        { "cs_enabled", true }, { "max_devices", 3 }, { "recaptcha_site_key", nullptr }, { "latency_multiplier", 1.0 } };
    Json branding = Json::object();
    branding["theme_version"] = 1;
    branding["app_name"] = "Velmora";
    branding["button_style"] = "default";
    branding["home_layout"] = "default";
    const std::pair<const char*, const char*> colors[] = { { "primary_color", "#5B59C9" }, { "secondary_color", "#7C7AE0" },
        { "accent_color", "#00B894" }, { "gradient_start", "#5B59C9" }, { "gradient_end", "#8E7CF0" }, { "light_canvas_color", "#F5F6FA" },
        { "light_surface_color", "#FFFFFF" }, { "light_surface_raised_color", "#FFFFFF" }, { "light_border_color", "#E1E4EC" },
        { "surface_color", "#1E1F2B" }, { "card_color", "#262838" }, { "sidebar_color", "#17181F" }, { "text_primary_color", "#F2F3F7" },
        { "text_secondary_color", "#A0A3B1" }, { "success_color", "#2ECC71" }, { "warning_color", "#F1C40F" }, { "error_color", "#E74C3C" },
        { "latency_low_color", "#2ECC71" }, { "latency_medium_color", "#F39C12" }, { "latency_high_color", "#E74C3C" } };
    for (auto [k, v] : colors)
        branding[k] = v;
    for (const char* k : { "logo_url", "help_url", "terms_url", "privacy_url", "support_url", "website_url", "telegram_url" })
        branding[k] = nullptr;
    branding["support_url"] = apiOrigin_ + "/support";

    Json config = Json::object();
    config["service_id"] = airportId_;
    config["service_name"] = "Velmora Demo";
    config["panel_type"] = "sspanel";
    // Where a friend registers: a public https site, as an operator's is.
    config["invite_domain"] = "https://www.velmora.app/";
    config["dns_list"] = Json::array({ dohUrl_ });
    config["api_domains"] = Json::array({ apiOrigin_ });
    config["bootstrap_domains"] = Json::array({ apiOrigin_ });
    config["features"] = features;
    config["branding"] = branding;
    config["subscription"] = { { "update_interval", 3600 }, { "formats", Json::array({ "clash", "v2ray" }) }, { "auto_update", true } };
    config["announcement"] = nullptr;

    Json doc = Json::object();
    doc["api_version"] = "v3";
    doc["schema"] = "client-bootstrap@1";
    doc["config"] = config;
    doc["links"] = { { "client_contract", "/api/v3/client/contract" } };
    return doc;
}

Json PublicDocuments::contract() const
{
    Json mutations = Json::array();
    for (const auto& m : kMutations) {
        std::string path = m.path ? m.path : m.preAuth ? "/api/v3/client/pre-auth/query" : "/api/v3/client/query";
        std::string action = m.action;
        Json row = Json::object();
        row["action"] = action;
        row["route"] = m.preAuth ? "pre_auth" : "session";
        row["path"] = path;
        row["requires_session"] = !m.preAuth;
        row["durable"] = m.durable;
        row["max_response_bytes"] = isRuleOperation(action) ? 4194304 : 65536;
        mutations.push_back(row);
    }
    Json contract = Json::object();
    contract["schema"] = "client-contract@1";
    contract["airport_id"] = airportId_;
    contract["contract_version"] = 1;
    contract["contract_revision"] = 1;
    contract["schema_version"] = 1;
    contract["core_abi_version"] = 2;
    contract["query_path"] = "/api/v3/client/query";
    contract["fallback_path"] = nullptr;
    contract["v2_fallback_allowed"] = false;
    contract["authenticated_read_actions"] = Json::array();
    for (const char* a : kReadActions)
        contract["authenticated_read_actions"].push_back(a);
    contract["identity"] = { { "mutations", mutations } };
    return Json { { "code", 0 }, { "message", "ok" }, { "data", contract } };
}

void PublicDocuments::setTransport(TransportSettings s)
{
    std::lock_guard lock(mutex_);
    transport_ = s;
}

Json PublicDocuments::signedTransportDocument()
{
    std::lock_guard lock(mutex_);
    if (transport_.expiresAt == 0)
        transport_.expiresAt = std::time(nullptr) + 30L * 86400;
    // The loopback origin is written without a trailing slash: its origin form.
    Json payload = Json::object();
    payload["schema"] = "api-transport@1";
    payload["scope"] = airportId_;
    payload["revision"] = transport_.revision;
    payload["expires_at"] = transport_.expiresAt;
    payload["enabled"] = transport_.enabled;
    payload["origins"] = Json::array({ apiOrigin_ });
    payload["entries"] = Json::array();
    if (transport_.enabled) {
        // A REALITY entry that names the loopback service; the development core carries it.
        Json entry = Json::object();
        entry["address"] = "127.0.0.1";
        entry["port"] = std::stoi(apiOrigin_.substr(apiOrigin_.rfind(':') + 1));
        entry["server_name"] = "localhost";
        entry["public_key"] = base64UrlEncode(sha256("velmora-devservice-reality-key"));
        entry["short_id"] = "0123abcd";
        entry["fingerprint"] = "chrome";
        payload["entries"].push_back(entry);
    }
    payload["platforms"] = Json::array({ "windows", "linux" });
    payload["https_fallback"] = transport_.httpsFallback;
    for (auto it = transport_.members.begin(); it != transport_.members.end(); ++it)
        payload[it.key()] = it.value();
    for (const auto& name : transport_.dropMembers)
        payload.erase(name);
    std::string text = payload.dump();
    return Json { { "payload", text }, { "signature", base64Encode(ed25519Sign(key_.get(), text)) } };
}

std::string PublicDocuments::builtInTransportDocument()
{
    Json doc { { "public_key", transportPublicKeyBase64() }, { "document", signedTransportDocument() } };
    return base64Encode(doc.dump());
}

} // namespace devservice
