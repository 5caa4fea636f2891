// Descriptions built from share links must be right enough for a real engine: the core
// carries bytes through servers nobody here wrote, only when the description is right.

#include "app/nodes/core_outbounds.h"
#include "app/nodes/share_links.h"

#include "core_library.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <sys/socket.h>
#include <unistd.h>

using nlohmann::json;
using namespace loopback;

namespace {

bool accepting(uint16_t port)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// One node from one link, through the client's own parser.
ServerNode nodeFrom(const QString& link)
{
    const QList<ServerNode> nodes = parseShareLinks(link);
    if (nodes.size() != 1)
        throw std::runtime_error("the link did not give exactly one node: " + link.toStdString());
    return nodes.first();
}

// The core configuration with the client's outbound list in place of the test's own.
json configWithClientOutbounds(const ServerNode& node, uint16_t socksPort)
{
    json doc = config({ { "b1", "b1", socksPort } }, directOutbound());
    doc["O"] = json::parse(compactJsonStd(buildCoreOutbounds(node)));
    return doc;
}

void expectRoundTrip(uint16_t socksPort, const EchoServer& echo)
{
    const int fd = socksConnect(socksPort, "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    std::string payload(64 * 1024 + 3, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 131) & 0xFF);
    std::thread writer([&] { sendAll(fd, payload); });
    const std::string back = readN(fd, payload.size());
    writer.join();
    ::close(fd);
    EXPECT_TRUE(back == payload) << "bytes changed or did not arrive (" << back.size() << " of " << payload.size() << ")";
}

class NodeThroughCore : public ::testing::Test {
protected:
    void TearDown() override { core.end(); }
    CoreLibrary core;
    EchoServer echo;
    TempDir dir;
};

TEST_F(NodeThroughCore, ShadowsocksLinkCarriesBytesThroughSsServer)
{
    const std::string server = requireProgram("ss-server", "shadowsocks-libev");
    for (const char* method : { "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305" }) {
        SCOPED_TRACE(method);
        const uint16_t ssPort = freePort(), socksPort = freePort();
        const std::string password = std::string("pw-") + method;
        const std::string conf = dir.write(std::string("ss-") + method + ".json",
            json { { "server", "127.0.0.1" }, { "server_port", ssPort }, { "password", password }, { "method", method },
                { "mode", "tcp_only" } }
                .dump());
        ChildProcess ss(server, { "-c", conf });
        ASSERT_TRUE(waitUntil([&] { return accepting(ssPort); })) << "ss-server did not come up";

        const QByteArray userInfo = QByteArray((std::string(method) + ":" + password).c_str())
                                        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        const ServerNode node
            = nodeFrom(QStringLiteral("ss://%1@127.0.0.1:%2#Loopback%20SS").arg(QString::fromLatin1(userInfo)).arg(ssPort));
        ASSERT_EQ(core.begin(configWithClientOutbounds(node, socksPort).dump()), 0) << core.lastError();
        expectRoundTrip(socksPort, echo);
        EXPECT_EQ(core.recentFlows(1)["flows"][0]["outbound_tag"], "p0");
        EXPECT_EQ(core.end(), 0);
    }
}

TEST_F(NodeThroughCore, TrojanLinkCarriesBytesThroughTrojan)
{
    const std::string server = requireProgram("trojan", "trojan");
    const std::string openssl = requireProgram("openssl", "openssl");
    const std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
    const std::string cmd = openssl
        + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=trojan.localhost"
          " -addext subjectAltName=DNS:trojan.localhost -keyout "
        + key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const uint16_t trojanPort = freePort(), socksPort = freePort();
    const std::string conf = dir.write("trojan.json",
        json { { "run_type", "server" }, { "local_addr", "127.0.0.1" }, { "local_port", trojanPort }, { "remote_addr", "127.0.0.1" },
            { "remote_port", echo.port() }, { "password", { "trojan-pw" } }, { "log_level", 2 },
            { "ssl",
                { { "cert", cert }, { "key", key }, { "key_password", "" }, { "prefer_server_cipher", true }, { "alpn", { "http/1.1" } },
                    { "reuse_session", true }, { "session_ticket", false }, { "session_timeout", 600 }, { "plain_http_response", "" },
                    { "curves", "" }, { "dhparam", "" } } },
            { "tcp",
                { { "prefer_ipv4", true }, { "no_delay", true }, { "keep_alive", true }, { "reuse_port", false }, { "fast_open", false },
                    { "fast_open_qlen", 20 } } },
            { "mysql", { { "enabled", false } } } }
            .dump());
    ChildProcess trojan(server, { "-c", conf });
    ASSERT_TRUE(waitUntil([&] { return accepting(trojanPort); })) << "trojan did not come up";

    // allowInsecure: the certificate is self-signed; the server name still goes in the handshake.
    const ServerNode node = nodeFrom(
        QStringLiteral("trojan://trojan-pw@127.0.0.1:%1?sni=trojan.localhost&allowInsecure=1#Loopback%20Trojan").arg(trojanPort));
    ASSERT_EQ(core.begin(configWithClientOutbounds(node, socksPort).dump()), 0) << core.lastError();
    expectRoundTrip(socksPort, echo);
    EXPECT_EQ(core.end(), 0);
}

} // namespace
