#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <openssl/evp.h>

#include "devcore/groups/transport/reality_request.h"
#include "loopback_echo.h"
#include "loopback_tls_server.h"

using devcore::Json;
using devcore::RealityRequest;

namespace {

// A loopback port bound for the whole test run and never listened on: connects are refused,
// and no other program can take the port meanwhile.
int closedLoopbackPort()
{
    static const int port = [] {
        uint16_t bound = 0;
        bindLoopback(bound);
        return static_cast<int>(bound);
    }();
    return port;
}

std::string decode(const std::string& b64)
{
    std::string out(b64.size(), '\0');
    int n = EVP_DecodeBlock(
        reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
    out.resize(size_t(n));
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}

Json request(std::vector<std::string> addresses)
{
    Json r = Json::object();
    r["profile"]
        = { { "server_name", "localhost" }, { "public_key", std::string(43, 'A') }, { "short_id", "abcd" }, { "fingerprint", "chrome" } };
    r["addresses"] = addresses;
    r["authority"] = "api.example.test";
    r["scope"] = "AIRPORT_3B71E9D04A62";
    r["method"] = "POST";
    r["path"] = "/api/v3/client/query?x=1";
    r["headers"] = { { "X-Airport-ID", "AIRPORT_3B71E9D04A62" }, { "Content-Type", "application/json" } };
    r["timeout_ms"] = 5000;
    r["connect_timeout_ms"] = 2000;
    r["deadline_unix_ms"] = 0;
    r["max_response_bytes"] = 16777216;
    r["body_base64"] = "cGluZw=="; // "ping"
    return r;
}

class RealityRequestTest : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("ZYNCORE_API_CA_FILE"); }
};

TEST_F(RealityRequestTest, CarriesTheRequestOverTlsToTheFirstReachableAddress)
{
    LoopbackTlsServer server;
    setenv("ZYNCORE_API_CA_FILE", server.certificateFile().c_str(), 1);
    Json result = RealityRequest::perform(
        request({ "127.0.0.1:" + std::to_string(closedLoopbackPort()), "127.0.0.1:" + std::to_string(server.port()) }).dump());
    ASSERT_TRUE(result.contains("response")) << result.dump();
    EXPECT_EQ(result["response"]["status"], 201);
    EXPECT_EQ(result["response"]["headers"]["x-served-by"], "loopback");
    EXPECT_EQ(decode(result["response"]["body_base64"]), R"({"c":0,"m":"","d":{"echo":"ping"}})");

    auto seen = server.seen();
    EXPECT_EQ(seen.serverName, "localhost");
    EXPECT_EQ(seen.head.substr(0, seen.head.find("\r\n")), "POST /api/v3/client/query?x=1 HTTP/1.1");
    EXPECT_NE(seen.head.find("\r\nHost: api.example.test\r\n"), std::string::npos) << seen.head;
    EXPECT_NE(seen.head.find("\r\nX-Airport-ID: AIRPORT_3B71E9D04A62"), std::string::npos);
    EXPECT_EQ(seen.body, "ping");
}

TEST_F(RealityRequestTest, FailuresSayWhetherTheRequestMayHaveBeenSent)
{
    {
        LoopbackTlsServer untrusted;
        Json result = RealityRequest::perform(request({ "127.0.0.1:" + std::to_string(untrusted.port()) }).dump());
        ASSERT_TRUE(result.contains("error")) << result.dump();
        EXPECT_EQ(result["error"]["may_have_sent"], false) << "a refused certificate sends nothing";
        EXPECT_EQ(untrusted.seen().requests, 0);
    }
    {
        Json result = RealityRequest::perform(request({ "127.0.0.1:" + std::to_string(closedLoopbackPort()) }).dump());
        EXPECT_EQ(result["error"]["code"], "unreachable");
        EXPECT_EQ(result["error"]["may_have_sent"], false);
    }
    {
        LoopbackTlsServer silent(LoopbackTlsServer::Mode::closeWithoutReply);
        setenv("ZYNCORE_API_CA_FILE", silent.certificateFile().c_str(), 1);
        Json result = RealityRequest::perform(request({ "127.0.0.1:" + std::to_string(silent.port()) }).dump());
        ASSERT_TRUE(result.contains("error")) << result.dump();
        EXPECT_EQ(result["error"]["may_have_sent"], true) << "the server had the request";
    }
    {
        LoopbackTlsServer server;
        setenv("ZYNCORE_API_CA_FILE", server.certificateFile().c_str(), 1);
        Json late = request({ "127.0.0.1:" + std::to_string(server.port()) });
        late["deadline_unix_ms"] = 1000; // long past
        Json result = RealityRequest::perform(late.dump());
        ASSERT_TRUE(result.contains("error")) << result.dump();
        EXPECT_EQ(result["error"]["code"], "timeout");
        EXPECT_EQ(result["error"]["may_have_sent"], false);
        EXPECT_EQ(server.seen().requests, 0);
    }
    {
        LoopbackTlsServer noContent(LoopbackTlsServer::Mode::noContentKeepOpen);
        setenv("ZYNCORE_API_CA_FILE", noContent.certificateFile().c_str(), 1);
        Json result = RealityRequest::perform(request({ "127.0.0.1:" + std::to_string(noContent.port()) }).dump());
        ASSERT_TRUE(result.contains("response")) << result.dump();
        EXPECT_EQ(result["response"]["status"], 204);
        EXPECT_EQ(result["response"]["body_base64"], "");
    }
    Json bad = request({ "127.0.0.1:1" });
    bad["path"] = "no-slash";
    EXPECT_EQ(RealityRequest::perform(bad.dump())["error"]["code"], "invalid_request");
    EXPECT_EQ(RealityRequest::perform("[]")["error"]["code"], "invalid_request");
}

} // namespace
