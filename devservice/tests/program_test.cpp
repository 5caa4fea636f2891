// The devservice program as the demo starts it: options, state files, printed environment,
// and its stop on SIGTERM. Each run is a guarded child: bounded waits, killed on every exit path.

#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "devservice/wire_format.h"

namespace devservice {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;

// Polls for a file with an upper bound; the service writes ports.json last.
bool waitForFile(const fs::path& p, std::chrono::seconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(p))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct TempDir {
    TempDir()
    {
        char tmpl[] = "/tmp/devservice-program-XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Ends the service with SIGTERM and expects a clean exit within five seconds.
void expectCleanStop(ChildProcess& service)
{
    const auto status = service.stop(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "devservice did not stop on SIGTERM";
    EXPECT_EQ(ChildProcess::exitCode(status), 0);
}

bool canBindWithoutReusePort(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

TEST(DevServiceProgram, StartsWritesStateAndStopsOnTerm)
{
    TempDir dir;
    const fs::path out = dir.path / "stdout.txt";
    ChildProcess service(DEVSERVICE_BINARY, { "--state-dir", (dir.path / "state").string(), "--seed", "7" }, { out.string(), "" });
    ASSERT_TRUE(waitForFile(dir.path / "state" / "ports.json", std::chrono::seconds(20)));
    Json ports = Json::parse(std::ifstream(dir.path / "state" / "ports.json"));
    for (const char* k : { "api", "doh", "control", "shadowsocks", "trojan" })
        EXPECT_GT(ports[k].get<int>(), 0) << k;
    // The demo nodes' ports stay reserved for ss-server and trojan while devservice runs.
    EXPECT_FALSE(canBindWithoutReusePort(ports["shadowsocks"]));
    EXPECT_FALSE(canBindWithoutReusePort(ports["trojan"]));
    for (const char* f :
        { "ca.pem", "transport_public_key.b64", "transport_builtin.b64", "ss-server.json", "trojan.json", "demo.json", "dev.env" })
        EXPECT_TRUE(fs::exists(dir.path / "state" / f)) << f;
    Json ss = Json::parse(std::ifstream(dir.path / "state" / "ss-server.json"));
    EXPECT_EQ(ss["server"], "127.0.0.1");
    EXPECT_EQ(ss["server_port"], ports["shadowsocks"]);
    EXPECT_EQ(ss["reuse_port"], true);
    Json trojan = Json::parse(std::ifstream(dir.path / "state" / "trojan.json"));
    EXPECT_EQ(trojan["local_port"], ports["trojan"]);
    EXPECT_EQ(trojan["tcp"]["reuse_port"], true);
    Json demo = Json::parse(std::ifstream(dir.path / "state" / "demo.json"));
    EXPECT_EQ(demo["nodes"][0]["password"], ss["password"]);
    EXPECT_EQ((fs::status(dir.path / "state" / "ca.key").permissions() & fs::perms::others_read), fs::perms::none);

    expectCleanStop(service);

    std::ifstream printed(out);
    std::string all((std::istreambuf_iterator<char>(printed)), {});
    EXPECT_NE(all.find("export VELMORA_DEV_CA_FILE=" + (dir.path / "state" / "ca.pem").string() + "\n"), std::string::npos);
    // The API port first, then each further origin in order (two by default).
    ASSERT_EQ(ports["middleware"].size(), 2u);
    std::string origins = "export VELMORA_DEV_BOOTSTRAP_ORIGINS=https://127.0.0.1:" + std::to_string(ports["api"].get<int>());
    for (const auto& port : ports["middleware"])
        origins += ",https://127.0.0.1:" + std::to_string(port.get<int>());
    EXPECT_NE(all.find(origins + "\n"), std::string::npos) << all;
    EXPECT_NE(all.find("export VELMORA_DEV_TRANSPORT_KEY="), std::string::npos);
}

// Stopped at once after it came up, again and again: SIGTERM must never be lost between a
// check and a sleep, nor on a server thread.
TEST(DevServiceProgram, EveryStartStopsOnTerm)
{
    TempDir dir;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const fs::path state = dir.path / std::to_string(i);
        ChildProcess service(DEVSERVICE_BINARY, { "--state-dir", state.string() });
        ASSERT_TRUE(waitForFile(state / "ports.json", std::chrono::seconds(20)));
        expectCleanStop(service);
    }
}

TEST(DevServiceProgram, SameSeedSameDemoSecrets)
{
    TempDir dir;
    auto runOnce = [&](const char* sub, const char* seed) {
        ChildProcess service(DEVSERVICE_BINARY, { "--state-dir", (dir.path / sub).string(), "--seed", seed });
        EXPECT_TRUE(waitForFile(dir.path / sub / "ports.json", std::chrono::seconds(20)));
        expectCleanStop(service);
        return Json::parse(std::ifstream(dir.path / sub / "demo.json"), nullptr, false);
    };
    Json a = runOnce("a", "11"), b = runOnce("b", "11"), c = runOnce("c", "12");
    ASSERT_TRUE(a.is_object() && b.is_object() && c.is_object());
    EXPECT_EQ(a["nodes"][1]["password"], b["nodes"][1]["password"]);
    EXPECT_NE(a["nodes"][1]["password"], c["nodes"][1]["password"]);
}

TEST(DevServiceProgram, StateFileSuppliesTheDemoData)
{
    TempDir dir;
    Json demo = { { "account", { { "user_id", "u_fixed" }, { "email", "a@b.test" }, { "password", "pw" } } },
        { "nodes",
            Json::array({ { { "id", "n1" }, { "name", "SS" }, { "type", "shadowsocks" }, { "port", 41234 }, { "password", "ss-secret" },
                              { "method", "aes-256-gcm" } },
                { { "id", "n2" }, { "name", "TJ" }, { "type", "trojan" }, { "port", 41235 }, { "password", "tj-secret" } } }) } };
    std::ofstream(dir.path / "mine.json") << demo.dump();
    ChildProcess service(
        DEVSERVICE_BINARY, { "--state-dir", (dir.path / "s").string(), "--state-file", (dir.path / "mine.json").string() });
    ASSERT_TRUE(waitForFile(dir.path / "s" / "ports.json", std::chrono::seconds(20)));
    expectCleanStop(service);
    Json ss = Json::parse(std::ifstream(dir.path / "s" / "ss-server.json"));
    EXPECT_EQ(ss["server_port"], 41234);
    EXPECT_EQ(ss["password"], "ss-secret");
    EXPECT_EQ(ss["method"], "aes-256-gcm");
    Json trojan = Json::parse(std::ifstream(dir.path / "s" / "trojan.json"));
    EXPECT_EQ(trojan["local_port"], 41235);
    EXPECT_EQ(trojan["password"][0], "tj-secret");
    EXPECT_EQ(Json::parse(std::ifstream(dir.path / "s" / "ports.json"))["trojan"], 41235);
}

TEST(DevServiceProgram, RefusesBadOptions)
{
    for (std::vector<std::string> args : { std::vector<std::string> { "--api-port", "70000", "--state-dir", "/tmp/x" },
             std::vector<std::string> { "--bogus" }, std::vector<std::string> {} }) {
        ChildProcess service(DEVSERVICE_BINARY, args);
        EXPECT_EQ(ChildProcess::exitCode(service.wait(std::chrono::seconds(10))), 2);
    }
}

} // namespace
} // namespace devservice
