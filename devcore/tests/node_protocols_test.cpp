// Shadowsocks and trojan outbounds against Debian's own servers on loopback ports: the wire
// format is checked by programs nobody here wrote.
#include "core_test_fixture.h"
#include "loopback.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using nlohmann::json;
using namespace loopback;

namespace {

// Writes from a second thread while this one reads, because the echo comes back while the payload
// is still going out. With a single thread, a payload larger than the socket buffers on the path
// would leave both ends stuck in a write. The ASSERT inside returns only from this function, so
// the calling test carries on and still closes its socket.
void nodeProtocolsTestRoundTrip(int fd, size_t size)
{
    std::string payload(size, '\0');
    // 7919 is 239 modulo 256, so the bytes run 0, 239, 222, 205 and so on. 239 is odd, so the
    // pattern goes through all 256 byte values, zero included, before it repeats.
    for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<char>((i * 7919) & 0xFF);
    std::thread writer([&] { sendAll(fd, payload); });
    std::string back = readN(fd, size);
    // Join before the first ASSERT: an early return with a joinable thread would call
    // std::terminate, and the writer still refers to payload.
    writer.join();
    ASSERT_EQ(back.size(), size);
    // Compared as a bool so that a mismatch prints the short message and not hundreds of kilobytes
    // of binary data.
    EXPECT_TRUE(back == payload) << "bytes changed on the way";
}

// Tells whether a server listens on the port by opening one connection and dropping it at once.
// The server under test therefore sees at least one empty connection before the real traffic.
bool accepting(uint16_t port)
{
    int fd = connectTo(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

class NodeProtocolsTest : public CoreTestFixture { };

// Runs the same sequence for three ciphers: start ss-server, carry data through the engine, stop
// the engine, then probe the same node with the engine stopped.
TEST_F(NodeProtocolsTest, ShadowsocksAeadCiphersAgainstSsServer)
{
    const std::string server = requireProgram("ss-server", "shadowsocks-libev");
    // The loop variable is a std::string on purpose: the array holds char pointers, and "ss-" +
    // method would not compile with two of those.
    for (const std::string method : { "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305" }) {
        SCOPED_TRACE(method);
        // Holds the port number for the whole iteration. The server can bind it as well because
        // its configuration sets reuse_port, and connections go to the server since the
        // reservation never listens.
        ReservedPort reserved;
        const uint16_t ssPort = reserved.port();
        const std::string conf = dir.write("ss-" + method + ".json",
            json { { "server", "127.0.0.1" }, { "server_port", ssPort }, { "password", "pw-" + method }, { "method", method },
                { "mode", "tcp_only" }, { "timeout", 60 }, { "reuse_port", true } }
                .dump());
        ChildProcess ss(server, { "-c", conf });
        ASSERT_TRUE(waitUntil([&] { return accepting(ssPort); })) << "ss-server did not come up";
        // Listener port 0 lets the system choose a free port, so the real number has to be read
        // back with listenerPort after begin.
        ASSERT_EQ(core.begin(config({ { "b1", "b1", 0 } }, shadowsocksOutbound(ssPort, "pw-" + method, method)).dump()), 0)
            << core.lastError();
        int fd = socksConnect(core.listenerPort("b1"), "127.0.0.1", echo.port());
        ASSERT_GE(fd, 0);
        // A shadowsocks AEAD chunk carries at most 16383 bytes, so these 262161 bytes need at
        // least 17 chunks each way.
        nodeProtocolsTestRoundTrip(fd, 256 * 1024 + 17); // several chunks, the last one short
        ::close(fd);
        // Both directions have the same lower bound because the echo server returns what it
        // receives.
        EXPECT_GE(core.up(), 256 * 1024 + 17);
        EXPECT_GE(core.down(), 256 * 1024 + 17);
        json flow = core.recentFlows(1)["flows"][0];
        EXPECT_EQ(flow["outbound_tag"], "p0");
        EXPECT_EQ(core.end(), 0);
        // A probe through the node reaches the target by way of the server.
        setenv("ZYNCORE_PROBE_TARGET", ("127.0.0.1:" + std::to_string(echo.port())).c_str(), 1);
        const json probe = json::parse(*core.take(core.fn<char* (*)(const char*, uint32_t)>("zyn_ping_ex")(
            shadowsocksOutbound(ssPort, "pw-" + method, method).dump().c_str(), 3000)));
        // The variable belongs to the whole process and would steer later probes too, so it goes
        // before the checks.
        unsetenv("ZYNCORE_PROBE_TARGET");
        EXPECT_EQ(probe["ok"], true) << probe.dump();
        // The reported target is the echo server and not ssPort: with a probe target set, the node
        // is only the way there.
        EXPECT_EQ(probe["target"], "127.0.0.1:" + std::to_string(echo.port()));
    }
}

// Shadowsocks has no handshake reply, so a wrong password cannot show up when the tunnel opens.
// The test looks for silence instead, and uses a second, working session through the same server
// to know when the silence is conclusive.
TEST_F(NodeProtocolsTest, ShadowsocksWithWrongPasswordCarriesNothing)
{
    const std::string server = requireProgram("ss-server", "shadowsocks-libev");
    ReservedPort reserved;
    const uint16_t ssPort = reserved.port();
    const std::string conf = dir.write("ss.json",
        json { { "server", "127.0.0.1" }, { "server_port", ssPort }, { "password", "right" }, { "method", "aes-256-gcm" },
            { "mode", "tcp_only" }, { "reuse_port", true } }
            .dump());
    ChildProcess ss(server, { "-c", conf });
    ASSERT_TRUE(waitUntil([&] { return accepting(ssPort); }));
    // "p0" has the wrong password; traffic to 127.0.0.2 uses a second outbound with the right one.
    EchoServer control("127.0.0.2");
    json doc = config({ { "b1", "b1", 0 } }, shadowsocksOutbound(ssPort, "wrong", "aes-256-gcm"),
        json::array({ { { "tp", "f" }, { "ip", { "127.0.0.2/32" } }, { "ot", "good" } } }));
    json good = shadowsocksOutbound(ssPort, "right", "aes-256-gcm");
    // The tag must equal the rule's "ot" value, or the rule would point at nothing.
    good["t"] = "good";
    doc["O"].push_back(good);
    ASSERT_EQ(core.begin(doc.dump()), 0) << core.lastError();
    const uint16_t socksPort = core.listenerPort("b1");
    int bad = socksConnect(socksPort, "127.0.0.1", echo.port());
    // Opening succeeds even here: the core can reach the server, and the server sends nothing back
    // about the password.
    ASSERT_GE(bad, 0);
    sendAll(bad, "hello");
    // The server handles its sessions in order: once the good one has echoed, the bad one's
    // bytes have been seen and refused.
    int ok = socksConnect(socksPort, "127.0.0.2", control.port());
    ASSERT_GE(ok, 0);
    nodeProtocolsTestRoundTrip(ok, 1000);
    ::close(ok);
    EXPECT_EQ(readN(bad, 5, 0), "");
    ::close(bad);
    // The server never dialled the target for the bad session. The count of one on the control
    // server shows that it could dial when the password was right.
    EXPECT_EQ(echo.accepted(), 0);
    EXPECT_EQ(control.accepted(), 1);
}

// Sends traffic through two ss-server processes in a row, then stops the first to prove that the
// second was not being dialled directly.
TEST_F(NodeProtocolsTest, ChainedExitDialsThroughTheEntryNode)
{
    const std::string server = requireProgram("ss-server", "shadowsocks-libev");
    ReservedPort entryReserved, exitReserved;
    const uint16_t entryPort = entryReserved.port(), exitPort = exitReserved.port();
    // The name doubles as the password, so the two nodes have different keys and neither can read
    // traffic meant for the other. EXPECT is used because ASSERT returns no value and would not
    // compile in a lambda that returns one. The process comes back in a unique_ptr so that one
    // node can be stopped before the test ends.
    auto start = [&](uint16_t port, const std::string& name) {
        const std::string conf = dir.write(name + ".json",
            json { { "server", "127.0.0.1" }, { "server_port", port }, { "password", name }, { "method", "chacha20-ietf-poly1305" },
                { "mode", "tcp_only" }, { "reuse_port", true } }
                .dump());
        auto p = std::make_unique<ChildProcess>(server, std::vector<std::string> { "-c", conf });
        EXPECT_TRUE(waitUntil([&] { return accepting(port); })) << name << " did not come up";
        return p;
    };
    auto entry = start(entryPort, "entry");
    auto exit = start(exitPort, "exit");
    // The client's layout: the exit is "p0" and reaches its server through "chain-entry".
    json doc = config({ { "b1", "b1", 0 } }, shadowsocksOutbound(exitPort, "exit", "chacha20-ietf-poly1305"));
    doc["O"][0]["proxySettings"] = { { "tag", "chain-entry" } };
    json entryOutbound = shadowsocksOutbound(entryPort, "entry", "chacha20-ietf-poly1305");
    entryOutbound["t"] = "chain-entry";
    // Inserted at index 1, so "p0" keeps the first place in the list.
    doc["O"].insert(doc["O"].begin() + 1, entryOutbound);
    ASSERT_EQ(core.begin(doc.dump()), 0) << core.lastError();
    const uint16_t socksPort = core.listenerPort("b1");
    int fd = socksConnect(socksPort, "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    nodeProtocolsTestRoundTrip(fd, 64 * 1024);
    ::close(fd);
    entry.reset(); // without the entry node the chain cannot reach its exit
    int code = 0;
    // The exit node still runs, so a core that ignored proxySettings would succeed here. Code 5 is
    // the SOCKS reply for a refused connection.
    EXPECT_LT(socksConnect(socksPort, "127.0.0.1", echo.port(), &code), 0);
    EXPECT_EQ(code, 5);
}

// Makes a self-signed certificate and starts a trojan server with it for each test. A failed
// ASSERT in SetUp keeps the test body from running, so the tests can rely on a listening server.
class TrojanTest : public NodeProtocolsTest {
protected:
    void SetUp() override
    {
        const std::string server = requireProgram("trojan", "trojan");
        const std::string openssl = requireProgram("openssl", "openssl");
        cert = (dir.path() / "cert.pem").string();
        const std::string key = (dir.path() / "key.pem").string();
        // The certificate names trojan.localhost as subject and alternative name, which is what
        // the tests' matching and mismatching server names are checked against. The key is written
        // without encryption, so the server can load it unattended.
        const std::string cmd = openssl
            + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=trojan.localhost"
              " -addext subjectAltName=DNS:trojan.localhost -keyout "
            + key + " -out " + cert + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
        trojanPort = reserved.port();
        // The remote address is where trojan passes clients that do not speak its protocol. It is
        // the echo server here, so that server's connection count is not proof of a trojan session
        // by itself.
        const std::string conf = dir.write("trojan.json",
            json { { "run_type", "server" }, { "local_addr", "127.0.0.1" }, { "local_port", trojanPort }, { "remote_addr", "127.0.0.1" },
                { "remote_port", echo.port() }, { "password", { "trojan-pw" } }, { "log_level", 2 },
                { "ssl",
                    { { "cert", cert }, { "key", key }, { "key_password", "" }, { "prefer_server_cipher", true },
                        { "alpn", { "http/1.1" } }, { "reuse_session", true }, { "session_ticket", false }, { "session_timeout", 600 },
                        { "plain_http_response", "" }, { "curves", "" }, { "dhparam", "" } } },
                { "tcp",
                    { { "prefer_ipv4", true }, { "no_delay", true }, { "keep_alive", true }, { "reuse_port", true }, { "fast_open", false },
                        { "fast_open_qlen", 20 } } },
                { "mysql", { { "enabled", false } } } }
                .dump());
        process = std::make_unique<ChildProcess>(server, std::vector<std::string> { "-c", conf });
        ASSERT_TRUE(waitUntil([&] { return accepting(trojanPort); })) << "trojan did not come up";
    }
    std::string cert;
    ReservedPort reserved;
    uint16_t trojanPort = 0;
    // Declared after reserved and therefore destroyed first: the server is gone before its port
    // number is given up.
    std::unique_ptr<ChildProcess> process;
};

TEST_F(TrojanTest, CarriesBytesWithAllowInsecure)
{
    ASSERT_EQ(
        core.begin(
            config({ { "b1", "b1", 0 }, { "b2", "b2", 0 } }, trojanOutbound(trojanPort, "trojan-pw", "trojan.localhost", true)).dump()),
        0)
        << core.lastError();
    const uint16_t socksPort = core.listenerPort("b1"), httpPort = core.listenerPort("b2");
    // Taken as a baseline because the server's fallback also points at the echo server; only the
    // growth by two, one for each tunnel, is checked.
    const int before = echo.accepted();
    // This request names the target by host name and the HTTP one below by address, so both forms
    // go through the node.
    int fd = socksConnect(socksPort, "localhost", echo.port());
    ASSERT_GE(fd, 0);
    nodeProtocolsTestRoundTrip(fd, 200 * 1024);
    ::close(fd);
    fd = httpConnect(httpPort, "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    nodeProtocolsTestRoundTrip(fd, 1000);
    ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return echo.accepted() == before + 2; }));
    EXPECT_GE(core.up(), 200 * 1024 + 1000);
    // The request lists only "p0", so the report must leave out "d0" even though that outbound
    // exists.
    json perTag = json::parse(*core.take(core.fn<char* (*)(const char*)>("zyn_egress_traffic")(R"({"tags":["p0"]})")))["per_tag"];
    EXPECT_GE(perTag["p0"]["download_bytes"].get<int64_t>(), 200 * 1024 + 1000);
    EXPECT_FALSE(perTag.contains("d0"));
}

// Goes through three cases in order: an untrusted certificate, the same one trusted, and a trusted
// one for the wrong name.
TEST_F(TrojanTest, VerifiesTheCertificateUnlessAllowedInsecure)
{
    ASSERT_EQ(core.begin(config({ { "b1", "b1", 0 } }, trojanOutbound(trojanPort, "trojan-pw", "trojan.localhost", false)).dump()), 0);
    uint16_t socksPort = core.listenerPort("b1");
    int code = 0;
    EXPECT_LT(socksConnect(socksPort, "127.0.0.1", echo.port(), &code), 0) << "a self-signed server must be refused";
    EXPECT_EQ(code, 5);
    // The flow record has to keep the reason, since the SOCKS client sees only code 5, the same as
    // for a refused dial.
    json flow = core.recentFlows(1)["flows"][0];
    EXPECT_EQ(flow["state"], "failed");
    EXPECT_NE(flow["error"].get<std::string>().find("certificate verify failed"), std::string::npos) << flow.dump();
    EXPECT_EQ(flow["close_reason"], "tls_handshake_failed") << flow.dump();
    // Trusting the test certificate makes the same node work, and the server name is checked.
    setenv("ZYNCORE_CA_FILE", cert.c_str(), 1);
    // The engine was not restarted after the variable changed, so the setting must take effect for
    // the next connection and not only at begin.
    int fd = socksConnect(socksPort, "127.0.0.1", echo.port(), &code);
    ASSERT_GE(fd, 0);
    nodeProtocolsTestRoundTrip(fd, 100);
    ::close(fd);
    core.end();
    // The certificate is still trusted at this point, which leaves the name as the only ground for
    // refusal.
    ASSERT_EQ(core.begin(config({ { "b1", "b1", 0 } }, trojanOutbound(trojanPort, "trojan-pw", "other.localhost", false)).dump()), 0);
    socksPort = core.listenerPort("b1");
    EXPECT_LT(socksConnect(socksPort, "127.0.0.1", echo.port(), &code), 0) << "a certificate for another name must be refused";
}

// A probe of a node whose certificate is not trusted fails at the TLS handshake, which the
// probe's stage names: the node answered, nothing timed out.
TEST_F(TrojanTest, AProbeOfAnUntrustedNodeFailsAtTheHandshakeNotTheDial)
{
    const auto ping = [this](const json& outbound) {
        return json::parse(*core.take(core.fn<char* (*)(const char*, uint32_t)>("zyn_ping_ex")(outbound.dump().c_str(), 3000)));
    };
    const json untrusted = ping(trojanOutbound(trojanPort, "trojan-pw", "trojan.localhost", false));
    EXPECT_EQ(untrusted["ok"], false) << untrusted.dump();
    EXPECT_EQ(untrusted["failure_stage"], "tls_handshake") << untrusted.dump();
    setenv("ZYNCORE_CA_FILE", cert.c_str(), 1);
    // The outbound is identical to the first one, so trust alone turns the failure into a success.
    const json trusted = ping(trojanOutbound(trojanPort, "trojan-pw", "trojan.localhost", false));
    EXPECT_EQ(trusted["ok"], true) << trusted.dump();
    // A reserved port never listens, so this probe ends before any TLS begins and must name the
    // earlier stage.
    ReservedPort nobody;
    const json refused = ping(trojanOutbound(nobody.port(), "trojan-pw", "trojan.localhost", false));
    EXPECT_EQ(refused["failure_stage"], "dial") << refused.dump();
}

} // namespace
