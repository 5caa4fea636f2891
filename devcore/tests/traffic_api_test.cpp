/*
 * Drives the core's HTTP traffic API over real loopback sockets: plain GETs for the counters and a
 * WebSocket feed that pushes snapshots as JSON. The fixture starts the daemon and get() makes one
 * request per connection, while the free functions take the feed's handshake and frames apart by
 * hand. hmacHex signs requests the way the daemon expects. The daemon learns the secret from the
 * environment, so the tests set it before they start the daemon and TearDown removes it.
 */
#include "core_library.h"
#include "loopback.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

using nlohmann::json;
using namespace loopback;

namespace {

std::string hmacHex(const std::string& key, const std::string& message)
{
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
        mac, &len);
    std::string out;
    // Two hex digits and the terminating NUL; the 32-byte digest becomes 64 characters.
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        snprintf(b, sizeof b, "%02x", mac[i]);
        out += b;
    }
    return out;
}

std::string now()
{
    return std::to_string(std::time(nullptr));
}

class TrafficApiTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        core.fn<int32_t (*)()>("zyn_cored_stop")();
        core.end();
        unsetenv("TARNWELL_CORED_HMAC_SECRET");
    }
    int startDaemon() { return core.fn<int32_t (*)(uint16_t)>("zyn_cored_start")(0); }
    // One raw GET; returns status line + headers + body.
    std::string get(int port, const std::string& path, const std::string& headers = {})
    {
        int fd = connectTo(static_cast<uint16_t>(port));
        sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
        std::string r = readUntilClose(fd, 5000);
        ::close(fd);
        return r;
    }
    // The blank line that ends the head is four bytes, hence the + 4 to reach the JSON.
    static json body(const std::string& response) { return json::parse(response.substr(response.find("\r\n\r\n") + 4)); }
    CoreLibrary core;
};

TEST_F(TrafficApiTest, ServesCountersWithoutSecret)
{
    EchoServer echo;
    ASSERT_EQ(core.begin(config({ { "b1", "b1", 0 } }, directOutbound()).dump()), 0);
    const uint16_t socksPort = core.listenerPort("b1");
    const int port = startDaemon();
    ASSERT_GT(port, 0);
    EXPECT_EQ(core.fn<int32_t (*)()>("zyn_cored_listening_port")(), port);
    EXPECT_EQ(startDaemon(), port) << "a second start reports the running daemon";
    int fd = socksConnect(socksPort, "127.0.0.1", echo.port());
    // The echo server sends the 5,000 bytes back, so both directions must show the same count, and
    // the SOCKS handshake must not be counted.
    sendAll(fd, std::string(5000, 'x'));
    EXPECT_EQ(readN(fd, 5000).size(), 5000u);
    std::string r = get(port, "/api/v1/traffic");
    ASSERT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
    json doc = body(r);
    EXPECT_EQ(doc["per_tag"]["p0"]["upload_bytes"], 5000);
    EXPECT_EQ(doc["per_tag"]["p0"]["download_bytes"], 5000);
    EXPECT_EQ(doc["total_upload_bytes"], 5000);
    EXPECT_NEAR(doc["snapshot_at_unix"].get<double>(), static_cast<double>(std::time(nullptr)), 5);
    ::close(fd);
    EXPECT_EQ(get(port, "/nothing").rfind("HTTP/1.1 404", 0), 0u);
}

TEST_F(TrafficApiTest, HmacHeadersAreCheckedWhenSecretIsSet)
{
    setenv("TARNWELL_CORED_HMAC_SECRET", "k3y", 1);
    const int port = startDaemon();
    ASSERT_GT(port, 0);
    const std::string ts = now();
    // The signed text is four lines: version, method, path and timestamp, without a final newline.
    const std::string good = hmacHex("k3y", "v1\nGET\n/api/v1/traffic\n" + ts);
    struct Case {
        const char* name;
        std::string headers;
        const char* status;
    };
    // Each refused case breaks one thing. The stale one is signed correctly for its old timestamp,
    // so only its age can be the reason for the 401.
    const std::vector<Case> cases = {
        { "unsigned", "", "401" },
        { "wrong signature", "X-Cored-Timestamp: " + ts + "\r\nX-Cored-Auth: " + std::string(64, '0') + "\r\n", "401" },
        { "signed for another path",
            "X-Cored-Timestamp: " + ts + "\r\nX-Cored-Auth: " + hmacHex("k3y", "v1\nGET\n/api/v1/traffic/ws\n" + ts) + "\r\n", "401" },
        { "stale", "X-Cored-Timestamp: 1000\r\nX-Cored-Auth: " + hmacHex("k3y", "v1\nGET\n/api/v1/traffic\n1000") + "\r\n", "401" },
        { "signed", "X-Cored-Timestamp: " + ts + "\r\nX-Cored-Auth: " + good + "\r\n", "200" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string r = get(port, "/api/v1/traffic", c.headers);
        // "HTTP/1.1 " is nine characters, so the status code sits at positions 9 to 11.
        EXPECT_EQ(r.substr(9, 3), c.status) << r;
    }
}

// Reads one WebSocket frame from a server (unmasked); returns opcode and payload.
std::pair<int, std::string> readFrame(int fd)
{
    std::string h = readN(fd, 2, 5000);
    if (h.size() != 2)
        return { -1, "" };
    // The top bit of the second byte is the mask flag, so 0x7F keeps just the length. A value of
    // 126 says the real length follows in two bytes, high byte first: 0x01 0x2C is 300.
    size_t len = static_cast<uint8_t>(h[1]) & 0x7F;
    if (len == 126) {
        std::string e = readN(fd, 2, 5000);
        len = (static_cast<uint8_t>(e[0]) << 8) | static_cast<uint8_t>(e[1]);
    }
    return { static_cast<uint8_t>(h[0]) & 0x0F, readN(fd, len, 5000) };
}

// Skips pushed snapshots up to the close frame; its code, or -1 when none came.
int readCloseCode(int fd)
{
    std::pair<int, std::string> frame;
    // Opcode 1 is a text frame, 8 a close. A failed header read gives -1, which also ends the
    // loop.
    do {
        frame = readFrame(fd);
    } while (frame.first == 1);
    if (frame.first != 8 || frame.second.size() != 2)
        return -1;
    // 1000 arrives as 0x03 0xE8: 3 * 256 + 232.
    return (static_cast<uint8_t>(frame.second[0]) << 8) | static_cast<uint8_t>(frame.second[1]);
}

// Asks the feed for a WebSocket; the socket and the answer's head.
std::pair<int, std::string> upgradeFeed(int port, const std::string& extraHeaders)
{
    int fd = connectTo(static_cast<uint16_t>(port));
    sendAll(fd,
        "GET /api/v1/traffic/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            + extraHeaders + "\r\n");
    std::string head;
    // One byte at a time, because the server may push a frame right after the head, and a larger
    // read would swallow its start.
    while (head.find("\r\n\r\n") == std::string::npos) {
        std::string c = readN(fd, 1, 5000);
        if (c.empty())
            break;
        head += c;
    }
    return { fd, head };
}

TEST_F(TrafficApiTest, WebSocketPushesSnapshotsAndClosesWith1000OnStop)
{
    setenv("TARNWELL_CORED_HMAC_SECRET", "k3y", 1);
    const int port = startDaemon();
    ASSERT_GT(port, 0);
    auto upgrade = [&](const std::string& extra) { return upgradeFeed(port, extra); };
    auto [refused, refusedHead] = upgrade("");
    EXPECT_EQ(refusedHead.substr(9, 3), "401");
    ::close(refused);
    const std::string ts = now();
    auto [fd, head]
        = upgrade("X-Cored-Timestamp: " + ts + "\r\nX-Cored-Auth: " + hmacHex("k3y", "v1\nGET\n/api/v1/traffic/ws\n" + ts) + "\r\n");
    ASSERT_EQ(head.substr(9, 3), "101") << head;
    // The accept value follows from the request's key alone, and upgradeFeed sends a fixed key, so
    // it can be compared with a constant.
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    auto [op, payload] = readFrame(fd);
    EXPECT_EQ(op, 1);
    EXPECT_TRUE(json::parse(payload).contains("per_tag"));
    EXPECT_EQ(core.fn<int32_t (*)()>("zyn_cored_stop")(), 0);
    EXPECT_EQ(readCloseCode(fd), 1000);
    ::close(fd);
    EXPECT_EQ(core.fn<int32_t (*)()>("zyn_cored_listening_port")(), -1);
}

// RFC 6455: a server must close the connection on a client frame without a mask.
TEST_F(TrafficApiTest, UnmaskedClientFrameClosesWithProtocolError)
{
    const int port = startDaemon();
    ASSERT_GT(port, 0);
    auto [fd, head] = upgradeFeed(port, "");
    ASSERT_EQ(head.substr(9, 3), "101") << head;
    // 0x89 is a final frame with opcode 9; 0x02 is a length of 2 with the mask bit clear.
    sendAll(fd, std::string("\x89\x02hi", 4)); // a ping, unmasked
    EXPECT_EQ(readCloseCode(fd), 1002);
    EXPECT_EQ(readUntilClose(fd, 5000), "");
    ::close(fd);
}

} // namespace
