#include "app/api/client_bootstrap_errors.h"
#include "app/api/v3_bootstrap_client.h"
#include "tests/api/bootstrap_test_support.h"
#include "tests/support/await_task.h"

#include <gtest/gtest.h>

namespace {

const QString kTenant = QStringLiteral("AIRPORT_T");

// The kind and detail a document gives, or "ok".
QString outcome(const Json& document)
{
    try {
        V3BootstrapClient::parseClientBootstrap(document, kTenant);
        return QStringLiteral("ok");
    } catch (const ClientBootstrapException& e) {
        return clientBootstrapErrorKindName(e.kind()) + QLatin1Char(' ') + e.detail().value_or(QString());
    }
}

TEST(ClientBootstrapParse, EveryFieldIsChecked)
{
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* expected;
    };
    const std::vector<Case> cases = {
        { "as built", [](Json&) {}, "ok" },
        { "root a list", [](Json& d) { d = Json::array(); }, "schemaInvalid root.type" },
        { "no links", [](Json& d) { d.erase("links"); }, "schemaInvalid root.links.missing" },
        { "api v2", [](Json& d) { d["api_version"] = "v2"; }, "schemaInvalid root.api_version" },
        { "schema", [](Json& d) { d["schema"] = "client-bootstrap@2"; }, "schemaInvalid root.schema" },
        { "contract link", [](Json& d) { d["links"]["client_contract"] = "/contract"; }, "schemaInvalid links.client_contract" },
        { "no announcement", [](Json& d) { d["config"].erase("announcement"); }, "schemaInvalid config.announcement.missing" },
        { "announcement object", [](Json& d) { d["config"]["announcement"] = Json::object(); }, "schemaInvalid config.announcement" },
        { "other tenant", [](Json& d) { d["config"]["service_id"] = "AIRPORT_U"; }, "scopeMismatch " },
        { "tenant with a blank", [](Json& d) { d["config"]["service_id"] = "AIRPORT T"; }, "schemaInvalid config.service_id.scope" },
        { "empty name", [](Json& d) { d["config"]["service_name"] = ""; }, "schemaInvalid config.service_name.length" },
        { "name with a control", [](Json& d) { d["config"]["service_name"] = "De\u200bmo"; }, "schemaInvalid config.service_name.control" },
        { "invite over http", [](Json& d) { d["config"]["invite_domain"] = "http://invite.test"; },
            "schemaInvalid config.invite_domain.url" },
        { "dns with prefix length", [](Json& d) { d["config"]["dns_list"] = { "10.0.0.0/8" }; }, "schemaInvalid config.dns_list.entry" },
        { "dns over http", [](Json& d) { d["config"]["dns_list"] = { "http://dns.test/q" }; }, "schemaInvalid config.dns_list.entry" },
        { "dns host with port", [](Json& d) { d["config"]["dns_list"] = { "dns.test:53" }; }, "ok" },
        { "api domain with a path", [](Json& d) { d["config"]["api_domains"] = { "https://api.test/v1" }; },
            "schemaInvalid config.api_domains.origin" },
        { "api domain with a query", [](Json& d) { d["config"]["api_domains"] = { "https://api.test?a=1" }; },
            "schemaInvalid config.api_domains.origin" },
        { "api domain with a user", [](Json& d) { d["config"]["api_domains"] = { "https://u@api.test" }; },
            "schemaInvalid config.api_domains.origin" },
        { "api domain over http", [](Json& d) { d["config"]["api_domains"] = { "http://api.test" }; },
            "schemaInvalid config.api_domains.origin" },
        { "no api domain", [](Json& d) { d["config"]["api_domains"] = Json::array(); }, "schemaInvalid config.api_domains.items" },
        { "flag as text", [](Json& d) { d["config"]["features"]["cs_enabled"] = "yes"; }, "schemaInvalid features.cs_enabled.type" },
        { "negative devices", [](Json& d) { d["config"]["features"]["max_devices"] = -1; }, "schemaInvalid features.max_devices.int" },
        { "multiplier 0", [](Json& d) { d["config"]["features"]["latency_multiplier"] = 0; }, "schemaInvalid features.latency_multiplier" },
        { "lower-case colour", [](Json& d) { d["config"]["branding"]["primary_color"] = "#5b59c9"; },
            "schemaInvalid branding.primary_color" },
        { "null colour", [](Json& d) { d["config"]["branding"]["error_color"] = nullptr; }, "schemaInvalid branding.error_color" },
        { "theme 2", [](Json& d) { d["config"]["branding"]["theme_version"] = 2; }, "schemaInvalid branding.theme_version" },
        { "logo over http", [](Json& d) { d["config"]["branding"]["logo_url"] = "http://logo"; }, "schemaInvalid branding.logo_url.url" },
        { "format too long", [](Json& d) { d["config"]["subscription"]["formats"] = { std::string(65, 'f') }; },
            "schemaInvalid subscription.formats.entry.length" },
        { "auto update text", [](Json& d) { d["config"]["subscription"]["auto_update"] = "yes"; },
            "schemaInvalid subscription.auto_update.type" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json d = bootstrapDocument();
        c.change(d);
        EXPECT_EQ(outcome(d), QString::fromUtf8(c.expected));
    }
}

TEST(ClientBootstrapParse, TheValidatedFormKeepsKnownFormatsAndNormalisedOrigins)
{
    Json d = bootstrapDocument();
    d["config"]["subscription"]["formats"] = { "clash", "quantumult", "v2ray" };
    d["config"]["api_domains"] = { "https://api.test/", "https://api.test:8443" };
    d["config"]["features"]["extra"] = true;
    const Json c = V3BootstrapClient::parseClientBootstrap(d, kTenant);
    EXPECT_EQ(c["subscription"]["formats"], Json::array({ "clash", "v2ray" }));
    EXPECT_EQ(c["api_domains"], Json::array({ "https://api.test", "https://api.test:8443" }));
    EXPECT_FALSE(c["features"].contains("extra"));
}

TEST(ClientBootstrapRules, ScopesContentTypesAndOrigins)
{
    EXPECT_TRUE(V3BootstrapClient::isValidScope(kTenant));
    for (const QString& bad : { QString(), QString(257, QLatin1Char('a')), QStringLiteral("A B"), QStringLiteral("A\\B"),
             QStringLiteral("A\u00a0B"), QStringLiteral("A\u202eB") })
        EXPECT_FALSE(V3BootstrapClient::isValidScope(bad)) << bad.toStdString();
    EXPECT_TRUE(V3BootstrapClient::isValidScope(QString(256, QLatin1Char('a'))));

    for (const char* good :
        { "application/json", "application/json; charset=UTF-8", "Application/JSON;charset=utf-8", "application/json; v=1" })
        EXPECT_TRUE(V3BootstrapClient::isJsonContentType(QString::fromUtf8(good))) << good;
    for (const char* bad : { "application/json; charset=latin1", "text/json", "text/html" })
        EXPECT_FALSE(V3BootstrapClient::isJsonContentType(QString::fromUtf8(bad))) << bad;
    EXPECT_FALSE(V3BootstrapClient::isJsonContentType(std::nullopt));

    EXPECT_EQ(V3BootstrapClient::normalizeOrigin(QStringLiteral("https://api.test/")), QStringLiteral("https://api.test"));
    EXPECT_EQ(V3BootstrapClient::normalizeOrigin(QStringLiteral("https://[::1]:8443")), QStringLiteral("https://[::1]:8443"));
    EXPECT_FALSE(V3BootstrapClient::normalizeOrigin(QStringLiteral("https://a.test@b.test")));
    // The client keeps the first 64 normalised origins, without duplicates.
    const V3BootstrapClient client({ QStringLiteral("https://a.test"), QStringLiteral("https://a.test/"), QStringLiteral("ftp://x"),
        QStringLiteral("https://b.test") });
    EXPECT_EQ(client.origins(), (QStringList { QStringLiteral("https://a.test"), QStringLiteral("https://b.test") }));
}

class V3BootstrapFetchTest : public VirtualTimeTest {
protected:
    V3BootstrapClient client() const
    {
        return V3BootstrapClient({ QStringLiteral("https://a.test"), QStringLiteral("https://b.test"), QStringLiteral("https://c.test") },
            const_cast<ScriptedClients&>(clients).factory());
    }
    QString failure(QCoro::Task<V3BootstrapClient::FetchResult> task)
    {
        try {
            awaitVirtual(clock(), std::move(task));
            return QStringLiteral("ok");
        } catch (const ClientBootstrapException& e) {
            return clientBootstrapErrorKindName(e.kind()) + QLatin1Char(' ') + e.detail().value_or(QString());
        }
    }
    ScriptedClients clients;
};

TEST_F(V3BootstrapFetchTest, AnUnavailableOriginPassesTheWalkOn)
{
    clients.answers = { ScriptedAnswer::withStatus(503), ScriptedAnswer::json(bootstrapDocument()) };
    const V3BootstrapClient c = client();
    const auto r = awaitVirtual(clock(), c.fetch(kTenant));
    EXPECT_EQ(r.origin, QStringLiteral("https://b.test"));
    EXPECT_EQ(r.config.airportId, kTenant);
    EXPECT_EQ(r.config.features.latencyMultiplier, 1.5);
    EXPECT_EQ(clients.requests,
        (QStringList { QStringLiteral("https://a.test/api/v3/client/bootstrap AIRPORT_T"),
            QStringLiteral("https://b.test/api/v3/client/bootstrap AIRPORT_T") }));
}

TEST_F(V3BootstrapFetchTest, AnAuthoritativeRefusalStopsTheWalk)
{
    const std::pair<int, const char*> cases[]
        = { { 404, "airportNotFound " }, { 403, "airportInactive " }, { 302, "redirectRefused " }, { 400, "requestRejected http_400" } };
    for (const auto& [status, expected] : cases) {
        SCOPED_TRACE(status);
        clients.requests.clear();
        clients.answers = { ScriptedAnswer::withStatus(status), ScriptedAnswer::json(bootstrapDocument()) };
        const V3BootstrapClient c = client();
        EXPECT_EQ(failure(c.fetch(kTenant)), QString::fromUtf8(expected));
        EXPECT_EQ(clients.requests.size(), 1);
    }
}

TEST_F(V3BootstrapFetchTest, NothingIsSentForAnInvalidTenant)
{
    const V3BootstrapClient c = client();
    EXPECT_EQ(failure(c.fetch(QStringLiteral("A B"))), QStringLiteral("invalidScope "));
    const V3BootstrapClient none({}, clients.factory());
    EXPECT_EQ(failure(none.fetch(kTenant)), QStringLiteral("noTrustedOrigin "));
    EXPECT_TRUE(clients.requests.isEmpty());
}

TEST_F(V3BootstrapFetchTest, SlowOriginsUseUpTheBudget)
{
    ScriptedAnswer hang;
    hang.hang = true;
    clients.answers = { hang, hang, hang };
    const V3BootstrapClient c = client();
    const Duration started = clock().monotonicNow();
    EXPECT_EQ(failure(c.fetch(kTenant)), QStringLiteral("timeout "));
    // 8 s, 8 s, then the 4 s left of the 20 s budget.
    EXPECT_EQ(clock().monotonicNow() - started, std::chrono::seconds(20));
    EXPECT_EQ(clients.requests.size(), 3);
}

TEST_F(V3BootstrapFetchTest, BodiesAreCheckedForTypeAndSize)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedAnswer&)> change;
        const char* expected;
    };
    const std::vector<Case> cases = {
        { "65536 bytes", [](ScriptedAnswer& a) { a.body += QByteArray(65536 - a.body.size(), ' '); }, "ok" },
        { "65537 bytes", [](ScriptedAnswer& a) { a.body += QByteArray(65537 - a.body.size(), ' '); }, "responseTooLarge " },
        { "declared too large", [](ScriptedAnswer& a) { a.contentLength = 65537; }, "responseTooLarge " },
        { "no content type", [](ScriptedAnswer& a) { a.headers.clear(); }, "malformedBody content-type" },
        { "html", [](ScriptedAnswer& a) { a.headers[QStringLiteral("content-type")] = QStringLiteral("text/html"); },
            "malformedBody content-type" },
        { "not utf-8", [](ScriptedAnswer& a) { a.body = "{\"a\":\"\xff\"}"; }, "malformedBody " },
        { "not json", [](ScriptedAnswer& a) { a.body = "{"; }, "malformedBody " },
        { "refused connection", [](ScriptedAnswer& a) { a.fail = true; }, "transport SocketError" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAnswer a = ScriptedAnswer::json(bootstrapDocument());
        c.change(a);
        // A transport failure moves on; the other origins fail the same way.
        clients.answers = { a, a, a };
        const V3BootstrapClient client({ QStringLiteral("https://a.test") }, clients.factory());
        EXPECT_EQ(failure(client.fetch(kTenant)), QString::fromUtf8(c.expected));
    }
}

TEST_F(V3BootstrapFetchTest, TheContractIsTheDataOfItsReply)
{
    const V3BootstrapClient c = client();
    clients.answers = { ScriptedAnswer::json(Json { { "code", 0 }, { "data", { { "schema", "client-contract@1" } } } }) };
    EXPECT_EQ(
        awaitVirtual(clock(), c.fetchContract(QStringLiteral("https://a.test"), kTenant)), (Json { { "schema", "client-contract@1" } }));
    clients.answers = { ScriptedAnswer::json(Json { { "schema", "client-contract@1" } }) };
    EXPECT_EQ(
        awaitVirtual(clock(), c.fetchContract(QStringLiteral("https://a.test"), kTenant)), (Json { { "schema", "client-contract@1" } }));
    clients.answers = { ScriptedAnswer::json(Json::array({ 1 })) };
    EXPECT_FALSE(awaitVirtual(clock(), c.fetchContract(QStringLiteral("https://a.test"), kTenant)).has_value());
    clients.answers = { ScriptedAnswer::withStatus(500) };
    EXPECT_FALSE(awaitVirtual(clock(), c.fetchContract(QStringLiteral("https://a.test"), kTenant)).has_value());
    const int before = int(clients.requests.size());
    EXPECT_FALSE(awaitVirtual(clock(), c.fetchContract(QStringLiteral("https://elsewhere.test"), kTenant)).has_value());
    EXPECT_EQ(clients.requests.size(), before);
}

} // namespace
