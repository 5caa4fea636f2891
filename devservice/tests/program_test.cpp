// The devservice program as the demo starts it: options, state files, printed environment.

#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devservice/wire_format.h"

namespace devservice {
namespace {

namespace fs = std::filesystem;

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

TEST(DevServiceProgram, StartsWritesStateAndStopsOnTerm)
{
    char tmpl[] = "/tmp/devservice-program-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    fs::path out = dir / "stdout.txt";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE* f = freopen(out.c_str(), "w", stdout);
        (void)f;
        execl(DEVSERVICE_BINARY, DEVSERVICE_BINARY, "--state-dir", (dir / "state").c_str(), "--seed", "7", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(waitForFile(dir / "state" / "ports.json", std::chrono::seconds(20)));
    Json ports = Json::parse(std::ifstream(dir / "state" / "ports.json"));
    for (const char* k : { "api", "doh", "control", "shadowsocks", "trojan" })
        EXPECT_GT(ports[k].get<int>(), 0) << k;
    for (const char* f :
        { "ca.pem", "transport_public_key.b64", "transport_builtin.b64", "ss-server.json", "trojan.json", "demo.json", "dev.env" })
        EXPECT_TRUE(fs::exists(dir / "state" / f)) << f;
    Json ss = Json::parse(std::ifstream(dir / "state" / "ss-server.json"));
    EXPECT_EQ(ss["server"], "127.0.0.1");
    EXPECT_EQ(ss["server_port"], ports["shadowsocks"]);
    Json demo = Json::parse(std::ifstream(dir / "state" / "demo.json"));
    EXPECT_EQ(demo["nodes"][0]["password"], ss["password"]);
    EXPECT_EQ((fs::status(dir / "state" / "ca.key").permissions() & fs::perms::others_read), fs::perms::none);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream printed(out);
    std::string all((std::istreambuf_iterator<char>(printed)), {});
    EXPECT_NE(all.find("export VELMORA_DEV_CA_FILE=" + (dir / "state" / "ca.pem").string() + "\n"), std::string::npos);
    EXPECT_NE(all.find("export VELMORA_DEV_BOOTSTRAP_ORIGINS=https://127.0.0.1:" + std::to_string(ports["api"].get<int>()) + "\n"),
        std::string::npos);
    EXPECT_NE(all.find("export VELMORA_DEV_TRANSPORT_KEY="), std::string::npos);
    fs::remove_all(dir);
}

TEST(DevServiceProgram, SameSeedSameDemoSecrets)
{
    char tmpl[] = "/tmp/devservice-seed-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    auto runOnce = [&](const char* sub, const char* seed) {
        pid_t pid = fork();
        if (pid == 0) {
            execl(DEVSERVICE_BINARY, DEVSERVICE_BINARY, "--state-dir", (dir / sub).c_str(), "--seed", seed, static_cast<char*>(nullptr));
            _exit(127);
        }
        EXPECT_TRUE(waitForFile(dir / sub / "ports.json", std::chrono::seconds(20)));
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return Json::parse(std::ifstream(dir / sub / "demo.json"));
    };
    Json a = runOnce("a", "11"), b = runOnce("b", "11"), c = runOnce("c", "12");
    EXPECT_EQ(a["nodes"][1]["password"], b["nodes"][1]["password"]);
    EXPECT_NE(a["nodes"][1]["password"], c["nodes"][1]["password"]);
    fs::remove_all(dir);
}

TEST(DevServiceProgram, StateFileSuppliesTheDemoData)
{
    char tmpl[] = "/tmp/devservice-statefile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    Json demo = { { "account", { { "user_id", "u_fixed" }, { "email", "a@b.test" }, { "password", "pw" } } },
        { "nodes",
            Json::array({ { { "id", "n1" }, { "name", "SS" }, { "type", "shadowsocks" }, { "port", 41234 }, { "password", "ss-secret" },
                              { "method", "aes-256-gcm" } },
                { { "id", "n2" }, { "name", "TJ" }, { "type", "trojan" }, { "port", 41235 }, { "password", "tj-secret" } } }) } };
    std::ofstream(dir / "mine.json") << demo.dump();
    pid_t pid = fork();
    if (pid == 0) {
        execl(DEVSERVICE_BINARY, DEVSERVICE_BINARY, "--state-dir", (dir / "s").c_str(), "--state-file", (dir / "mine.json").c_str(),
            static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(waitForFile(dir / "s" / "ports.json", std::chrono::seconds(20)));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    Json ss = Json::parse(std::ifstream(dir / "s" / "ss-server.json"));
    EXPECT_EQ(ss["server_port"], 41234);
    EXPECT_EQ(ss["password"], "ss-secret");
    EXPECT_EQ(ss["method"], "aes-256-gcm");
    Json trojan = Json::parse(std::ifstream(dir / "s" / "trojan.json"));
    EXPECT_EQ(trojan["local_port"], 41235);
    EXPECT_EQ(trojan["password"][0], "tj-secret");
    EXPECT_EQ(Json::parse(std::ifstream(dir / "s" / "ports.json"))["trojan"], 41235);
    fs::remove_all(dir);
}

TEST(DevServiceProgram, RefusesBadOptions)
{
    for (std::vector<const char*> args : { std::vector<const char*> { "--api-port", "70000", "--state-dir", "/tmp/x" },
             std::vector<const char*> { "--bogus" }, std::vector<const char*> {} }) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<const char*> argv = { DEVSERVICE_BINARY };
            argv.insert(argv.end(), args.begin(), args.end());
            argv.push_back(nullptr);
            freopen("/dev/null", "w", stderr);
            execv(DEVSERVICE_BINARY, const_cast<char**>(argv.data()));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    }
}

} // namespace
} // namespace devservice
