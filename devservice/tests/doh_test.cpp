// DNS over HTTPS on its own port, in the JSON form the client reads.

#include <gtest/gtest.h>

#include "service_client.h"

namespace devservice::testing {
namespace {

// ask() puts a question to the DoH port over verified TLS and returns status, body and parsed
// JSON. The tests change the answers through client_ and the control routes, then see the effect
// in the next ask().
class DohTest : public DevServiceTest {
protected:
    Reply ask(const std::string& query)
    {
        httplib::SSLClient c("127.0.0.1", service_->dohPort());
        c.set_ca_cert_path(service_->caFile().c_str());
        c.enable_server_certificate_verification(true);
        Reply out;
        auto r = c.Get(("/dns-query?" + query).c_str(), { { "Accept", "application/dns-json" } });
        // Without a response the Reply is returned as it was created, before r is dereferenced.
        if (!r)
            return out;
        out.status = r->status;
        out.body = r->body;
        // Exceptions are off, so a body that is not JSON, such as the 40000 spaces used below,
        // gives a discarded value instead of throwing.
        out.json = Json::parse(r->body, nullptr, false);
        if (r->status == 200) {
            // Only the start is compared, which leaves room for a charset parameter.
            EXPECT_EQ(r->get_header_value("Content-Type").rfind("application/dns-json", 0), 0u);
        }
        return out;
    }
};

TEST_F(DohTest, AnswersAddressesWithQuestionAndTtl)
{
    Reply a = ask("name=api.velmora.test&type=1");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json["Status"], 0);
    EXPECT_EQ(a.json["TC"], false);
    ASSERT_EQ(a.json["Question"].size(), 1u);
    // The question is echoed in lower case with a final dot, whether or not the query had either.
    EXPECT_EQ(a.json["Question"][0]["name"], "api.velmora.test.");
    EXPECT_EQ(a.json["Question"][0]["type"], 1);
    ASSERT_EQ(a.json["Answer"].size(), 1u);
    EXPECT_EQ(a.json["Answer"][0]["data"], "127.0.0.1");
    EXPECT_EQ(a.json["Answer"][0]["TTL"], 60);

    // Type 28 asks for AAAA, the IPv6 address, where type 1 asks for A.
    Reply aaaa = ask("name=API.velmora.test.&type=28");
    EXPECT_EQ(aaaa.json["Question"][0]["name"], "api.velmora.test.");
    ASSERT_EQ(aaaa.json["Answer"].size(), 1u);
    EXPECT_EQ(aaaa.json["Answer"][0]["data"], "::1");
}

TEST_F(DohTest, FollowsCnameChains)
{
    Reply r = ask("name=entry.velmora.test&type=1");
    // One question yields two records: the CNAME, type 5, then the address under the name the
    // CNAME points to.
    ASSERT_EQ(r.json["Answer"].size(), 2u);
    EXPECT_EQ(r.json["Answer"][0]["type"], 5);
    EXPECT_EQ(r.json["Answer"][0]["data"], "edge.velmora.test.");
    EXPECT_EQ(r.json["Answer"][1]["name"], "edge.velmora.test.");
    EXPECT_EQ(r.json["Answer"][1]["data"], "127.0.0.1");
}

TEST_F(DohTest, UnknownHostsAndBadQueries)
{
    Reply nx = ask("name=nowhere.velmora.test&type=1");
    // An unknown name is a valid DNS result, so HTTP stays 200 and Status 3 carries the NXDOMAIN.
    // A type the service does not serve or a missing name is a bad request instead.
    EXPECT_EQ(nx.status, 200);
    EXPECT_EQ(nx.json["Status"], 3);
    EXPECT_FALSE(nx.json.contains("Answer"));
    EXPECT_EQ(ask("name=api.velmora.test&type=15").status, 400);
    EXPECT_EQ(ask("type=1").status, 400);
}

TEST_F(DohTest, ControlPortSetsRecordsAndRawAnswers)
{
    ASSERT_EQ(client_
                  ->control("POST", "/control/doh",
                      { { "name", "Fake.velmora.test" },
                          { "records", Json::array({ { { "type", 1 }, { "data", "198.18.0.7" }, { "ttl", 20 } } }) } })
                  .status,
        200);
    // Set with a capital letter and asked in lower case: names match regardless of case.
    Reply r = ask("name=fake.velmora.test&type=1");
    EXPECT_EQ(r.json["Answer"][0]["data"], "198.18.0.7");
    EXPECT_EQ(r.json["Answer"][0]["TTL"], 20);

    Json truncated = { { "Status", 0 }, { "TC", true }, { "Question", Json::array() } };
    client_->control("POST", "/control/doh", { { "name", "api.velmora.test" }, { "type", 1 }, { "answer", truncated } });
    // A raw answer replaces the whole response, so even the question is not filled in.
    EXPECT_EQ(ask("name=api.velmora.test&type=1").json, truncated);
    // Raw answers are held per name and type, and a string is sent as the body unchanged.
    client_->control("POST", "/control/doh", { { "name", "api.velmora.test" }, { "type", 28 }, { "answer", std::string(40000, ' ') } });
    EXPECT_EQ(ask("name=api.velmora.test&type=28").body.size(), 40000u);
    // DELETE drops the overrides and brings the built-in records back.
    client_->control("DELETE", "/control/doh");
    EXPECT_EQ(ask("name=api.velmora.test&type=1").json["Answer"][0]["data"], "127.0.0.1");
}

TEST_F(DohTest, RouteFaultsApply)
{
    // Faults set on the control port reach this separate port too.
    client_->control("POST", "/control/faults", { { "route", "/dns-query" }, { "status", 502 }, { "count", 1 } });
    EXPECT_EQ(ask("name=api.velmora.test&type=1").status, 502);
}

} // namespace
} // namespace devservice::testing
