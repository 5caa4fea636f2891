// The public documents as the client checks them, fetched over verified TLS.

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "service_client.h"

namespace devservice::testing {
namespace {

using DocumentsTest = DevServiceTest;

bool isOrigin(const std::string& s)
{
    static const std::regex origin(R"(^https://[A-Za-z0-9.\-]+(:[0-9]{1,5})?$)");
    return std::regex_match(s, origin);
}

TEST_F(DocumentsTest, BootstrapHasEveryMemberTheClientRequires)
{
    Reply r = client_->get("/api/v3/client/bootstrap", { { "X-Airport-ID", "AIRPORT_3B71E9D04A62" } });
    ASSERT_EQ(r.status, 200);
    // The bound is inclusive: a body of exactly 65536 bytes still passes.
    EXPECT_LE(r.body.size(), 65536u);
    ASSERT_TRUE(r.json.is_object());
    // d and the references taken from it below point into r.json, so r has to outlive them.
    const Json& d = r.json;
    EXPECT_EQ(d["api_version"], "v3");
    EXPECT_EQ(d["schema"], "client-bootstrap@1");
    EXPECT_EQ(d["links"]["client_contract"], "/api/v3/client/contract");
    const Json& c = d["config"];
    // This checks presence only, so a member whose value is null passes; announcement is such a
    // member.
    for (const char* k : { "service_id", "service_name", "panel_type", "invite_domain", "dns_list", "api_domains", "bootstrap_domains",
             "features", "branding", "subscription", "announcement" })
        EXPECT_TRUE(c.contains(k)) << k;
    EXPECT_EQ(c["service_id"], "AIRPORT_3B71E9D04A62");
    EXPECT_TRUE(c["announcement"].is_null());
    // Fatal, because the first element is read below and indexing an empty const array is
    // undefined.
    ASSERT_GE(c["api_domains"].size(), 1u);
    for (const Json& o : c["api_domains"])
        EXPECT_TRUE(isOrigin(o)) << o;
    for (const Json& o : c["bootstrap_domains"])
        EXPECT_TRUE(isOrigin(o)) << o;
    EXPECT_EQ(c["api_domains"][0], service_->apiOrigin());

    const Json& f = c["features"];
    // The flags must be real JSON booleans; 0, 1 or "true" would fail.
    for (const char* k : { "enable_register", "enable_payment", "enable_invite", "enable_checkin", "enable_transfer", "email_verify",
             "send_verify", "recaptcha_enable", "cs_enabled" })
        EXPECT_TRUE(f[k].is_boolean()) << k;
    EXPECT_TRUE(f["max_devices"].is_number_integer());
    // Presence is enough here, so the key may be null, whereas max_devices above must be a whole
    // number.
    EXPECT_TRUE(f.contains("recaptcha_site_key"));

    const Json& b = c["branding"];
    EXPECT_EQ(b["theme_version"], 1);
    // Exactly these twenty colors, each "#RRGGBB" in upper case: counted from the document,
    // so a missing, extra or misspelt color member fails.
    static const std::regex color("^#[0-9A-F]{6}$");
    const std::set<std::string> expectedColors = { "primary_color", "secondary_color", "accent_color", "gradient_start", "gradient_end",
        "light_canvas_color", "light_surface_color", "light_surface_raised_color", "light_border_color", "surface_color", "card_color",
        "sidebar_color", "text_primary_color", "text_secondary_color", "success_color", "warning_color", "error_color", "latency_low_color",
        "latency_medium_color", "latency_high_color" };
    std::set<std::string> colorMembers;
    // Picks members by their value, a string with '#' at position 0, and not by name. A color of
    // "#12ab34" is collected but fails the pattern; one written without '#' is not collected and
    // so shows up as missing in the set comparison.
    for (auto it = b.begin(); it != b.end(); ++it)
        if (it.value().is_string() && it.value().get<std::string>().rfind('#', 0) == 0) {
            EXPECT_TRUE(std::regex_match(it.value().get<std::string>(), color)) << it.key();
            colorMembers.insert(it.key());
        }
    EXPECT_EQ(colorMembers, expectedColors);
    EXPECT_EQ(colorMembers.size(), 20u);
    // Each link has to be present, and is either null or an https address.
    for (const char* k : { "logo_url", "help_url", "terms_url", "privacy_url", "support_url", "website_url", "telegram_url" }) {
        ASSERT_TRUE(b.contains(k)) << k;
        if (!b[k].is_null()) {
            EXPECT_EQ(b[k].get<std::string>().rfind("https://", 0), 0u) << k;
        }
    }
    const Json& s = c["subscription"];
    EXPECT_TRUE(s["update_interval"].is_number_integer());
    EXPECT_TRUE(s["auto_update"].is_boolean());
    EXPECT_TRUE(s["formats"].is_array());
}

TEST_F(DocumentsTest, BootstrapRefusesOtherTenantsAndDisabledTenant)
{
    // A foreign tenant id gets 404, as if it did not exist, while the service's own tenant gets
    // 403 once it is disabled.
    EXPECT_EQ(client_->get("/api/v3/client/bootstrap", { { "X-Airport-ID", "AIRPORT_OTHER" } }).status, 404);
    ASSERT_EQ(client_->control("POST", "/control/tenant", { { "disabled", true } }).status, 200);
    EXPECT_EQ(client_->get("/api/v3/client/bootstrap").status, 403);
}

TEST_F(DocumentsTest, ContentTypeIsJsonUtf8)
{
    // A bare client is used because the check needs a response header.
    httplib::SSLClient c("127.0.0.1", service_->apiPort());
    c.set_ca_cert_path(service_->caFile().c_str());
    c.enable_server_certificate_verification(true);
    auto r = c.Get("/api/v3/client/contract");
    // A failed request gives an empty result, which must not be dereferenced below.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(DocumentsTest, TlsIsRefusedWithoutTheServiceCa)
{
    httplib::SSLClient c("127.0.0.1", service_->apiPort());
    c.enable_server_certificate_verification(true);
    // /dev/null supplies no CA certificate, so the server's certificate cannot be verified and the
    // request ends without a response, which makes the result false.
    c.set_ca_cert_path("/dev/null");
    EXPECT_FALSE(c.Get("/api/v3/client/bootstrap"));
}

TEST_F(DocumentsTest, ContractListsReadsAndEveryMutationRoute)
{
    Reply r = client_->get("/api/v3/client/contract");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.json["code"], 0);
    const Json& k = r.json["data"];
    EXPECT_EQ(k["core_abi_version"], 2);
    EXPECT_EQ(k["query_path"], "/api/v3/client/query");
    // The member must exist and be null; leaving it out fails, since contains() is tested first.
    EXPECT_TRUE(k.contains("fallback_path") && k["fallback_path"].is_null());
    EXPECT_EQ(k["v2_fallback_allowed"], false);
    // This count and the one for mutations are exact, so adding or removing an action in the
    // contract means changing the number here too.
    EXPECT_EQ(k["authenticated_read_actions"].size(), 22u);
    const Json& m = k["identity"]["mutations"];
    ASSERT_EQ(m.size(), 38u);
    // The rows are counted before this map is filled, because rows with the same action would
    // collapse into one entry. Looking up an absent action inserts a null, so the expectations
    // below fail with a mismatch instead of crashing.
    std::map<std::string, Json> byAction;
    for (const Json& row : m)
        byAction[row["action"]] = row;
    EXPECT_EQ(byAction["client.crash.report"]["path"], "/api/v3/client/crash-report");
    EXPECT_EQ(byAction["client.telemetry.preauth"]["requires_session"], false);
    EXPECT_EQ(byAction["device.heartbeat"]["durable"], false);
    EXPECT_EQ(byAction["device.heartbeat"]["path"], "/api/v3/client/query");
    EXPECT_EQ(byAction["qr.init"]["path"], "/api/v3/client/pre-auth/query");
    // The reply limit is set per action: 4194304 bytes is 4 MiB, against 65536, or 64 KiB, for
    // plan.order.
    EXPECT_EQ(byAction["user.add_rule_subscription"]["max_response_bytes"], 4194304);
    EXPECT_EQ(byAction["plan.order"]["max_response_bytes"], 65536);
    EXPECT_EQ(byAction["cs.send_image"]["path"], "/api/v3/client/cs/image");
}

// publicRaw must hold the 32 raw bytes of the key, since that length is passed without looking at
// the string's size. Ed25519 does its own hashing, so no digest is named and the message is
// verified in one call. The && chain stops at the first failure, and the context is freed on
// either outcome.
bool verifyEd25519(const std::string& publicRaw, const std::string& message, const std::string& sig)
{
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicRaw.data()), 32));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
               reinterpret_cast<const unsigned char*>(message.data()), message.size())
            == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

TEST_F(DocumentsTest, TransportDocumentIsSignedWithTheWrittenKey)
{
    std::ifstream keyFile(service_->transportKeyFile());
    std::string keyText;
    // The first line of the file is the base64 text of the raw public key.
    std::getline(keyFile, keyText);
    auto publicRaw = base64Decode(keyText);
    ASSERT_TRUE(publicRaw);
    ASSERT_EQ(publicRaw->size(), 32u);

    Reply r = client_->get("/api/v3/client/transport-config/AIRPORT_3B71E9D04A62.json");
    ASSERT_EQ(r.status, 200);
    // The payload is a string that contains JSON text, and the signature covers exactly those
    // bytes. It is verified as received and parsed afterwards; parsing and writing it out again
    // could change the bytes.
    std::string payload = r.json["payload"];
    std::string sigText = r.json["signature"];
    EXPECT_LE(sigText.size(), 128u);
    EXPECT_TRUE(verifyEd25519(*publicRaw, payload, *base64Decode(sigText)));
    // One added space must break the signature, which shows that the check above does not pass for
    // just anything.
    EXPECT_FALSE(verifyEd25519(*publicRaw, payload + " ", *base64Decode(sigText)));
    Json p = Json::parse(payload);
    EXPECT_EQ(p["schema"], "api-transport@1");
    EXPECT_EQ(p["scope"], "AIRPORT_3B71E9D04A62");
    EXPECT_GE(p["revision"].get<int64_t>(), 1);
    EXPECT_GT(p["expires_at"].get<int64_t>(), client_->now());
    EXPECT_EQ(p["enabled"], false);
    EXPECT_EQ(p["origins"][0], service_->apiOrigin());

    EXPECT_EQ(client_->get("/api/v3/client/transport-config/AIRPORT_OTHER.json").status, 404);
}

TEST_F(DocumentsTest, EnabledTransportDocumentCarriesAValidEntry)
{
    Reply set = client_->control("POST", "/control/transport", { { "revision", 2 }, { "enabled", true } });
    ASSERT_EQ(set.status, 200);
    Reply r = client_->get("/api/v3/client/transport-config/AIRPORT_3B71E9D04A62.json");
    Json p = Json::parse(r.json["payload"].get<std::string>());
    EXPECT_EQ(p["revision"], 2);
    ASSERT_EQ(p["entries"].size(), 1u);
    const Json& e = p["entries"][0];
    static const std::regex token("^[A-Za-z0-9._:\\-]+$");
    for (const char* k : { "address", "server_name", "public_key", "short_id", "fingerprint" })
        EXPECT_TRUE(std::regex_match(e[k].get<std::string>(), token)) << k;
    // The token pattern permits a colon, so this separately rules out a server name with a port
    // attached.
    EXPECT_EQ(e["server_name"].get<std::string>().find(':'), std::string::npos);
    std::string pk = e["public_key"];
    // Turns the URL-safe base64 alphabet into the standard one and restores the padding before
    // decoding. A 32-byte key is 43 characters without padding, so one '=' brings it to 44.
    for (char& ch : pk)
        ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (pk.size() % 4)
        pk += '=';
    EXPECT_EQ(base64Decode(pk).value_or("").size(), 32u);
    EXPECT_EQ(e["short_id"].get<std::string>().size() % 2, 0u);
    EXPECT_EQ(e["port"], service_->apiPort());
}

TEST_F(DocumentsTest, TransportPayloadMembersCanBeOverriddenAndDropped)
{
    // The host has a capital letter on purpose: comparing the hints whole below shows that they
    // come back exactly as given.
    Json hints = Json::array({ { { "hosts", Json::array({ "Api.velmora.test" }) }, { "ips", Json::array({ "127.0.0.1" }) } } });
    // Two different effects: a null in payload_members keeps the member with a null value, while a
    // name in drop_members removes it.
    Reply set = client_->control("POST", "/control/transport",
        { { "revision", 4 }, { "payload_members", { { "enabled", true }, { "https_fallback", nullptr }, { "address_hints", hints } } },
            { "drop_members", Json::array({ "platforms" }) } });
    ASSERT_EQ(set.status, 200) << set.body;
    Reply r = client_->get("/api/v3/client/transport-config/AIRPORT_3B71E9D04A62.json");
    std::string payload = r.json["payload"];
    Json p = Json::parse(payload);
    // Setting enabled through payload_members changes that one member and adds no entry, unlike
    // the top-level enabled setting, which brings an entry with it.
    EXPECT_EQ(p["enabled"], true);
    EXPECT_TRUE(p["entries"].empty()); // enabled with no entries: the client must refuse it
    EXPECT_TRUE(p.contains("https_fallback"));
    EXPECT_TRUE(p["https_fallback"].is_null());
    EXPECT_EQ(p["address_hints"], hints);
    EXPECT_FALSE(p.contains("platforms"));
    std::ifstream keyFile(service_->transportKeyFile());
    std::string keyText;
    std::getline(keyFile, keyText);
    // The signature verifies over the altered payload, so a client sees these documents as
    // properly signed and has to judge their content.
    EXPECT_TRUE(verifyEd25519(*base64Decode(keyText), payload, *base64Decode(r.json["signature"].get<std::string>())));

    // The overrides have to be an object; an array is refused with 400.
    EXPECT_EQ(client_->control("POST", "/control/transport", { { "payload_members", Json::array() } }).status, 400);
}

} // namespace
} // namespace devservice::testing
