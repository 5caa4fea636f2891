// Faults found by probing the core with malformed input, load and wrong call orders: each one
// must end in a refusal or a closed connection, never in a crash, a hang or a thread per
// connection. Every wait is bounded; every server is on loopback and binds port 0.
#include "core_library.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using nlohmann::json;
using namespace loopback;

namespace {

// A listening socket nobody accepts on: the kernel completes connections, the peer stays silent.
class SilentServer {
public:
    SilentServer()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one, and
        // getsockname below writes the chosen number back into the same struct.
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0
            || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("silent server cannot listen");
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // The next connection, accepted (with a bound).
    int acceptOne(int timeoutMs = 5000) const
    {
        pollfd p { fd_, POLLIN, 0 };
        // Polling first is what bounds the call, since accept on this blocking socket would wait
        // without end. A time-out or a poll error gives -1; an accepted descriptor belongs to the
        // caller, who closes it.
        if (::poll(&p, 1, timeoutMs) != 1)
            return -1;
        return ::accept(fd_, nullptr, nullptr);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// True when the peer ends the connection (end of stream or reset) within the bound.
bool closedWithin(int fd, int timeoutMs)
{
    // A fixed deadline, not a time-out per read, keeps a peer that trickles data from stretching
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        const int left
            = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return false;
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, left) != 1)
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 is end of stream and a negative result a reset. Bytes read before that are thrown away
        // and the loop waits again.
        if (n <= 0)
            return true;
    }
}

// Builds the value that tests put under "P" before begin. The four arguments are time-outs, and
// PolicyTimeOutsEndSessions reads its 1, 2, 1, 1 as seconds.
json policy(int hs, int ci, int uo, int dlo)
{
    return { { "ls", { { "0", { { "hs", hs }, { "ci", ci }, { "uo", uo }, { "dlo", dlo }, { "bs", 64 } } } } },
        { "sy", { { "su", false }, { "sd", false } } } };
}

class RobustnessTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The environment belongs to the whole process, so a limit left set would carry over into
        // the next test's core.
        unsetenv("ZYNCORE_CONTROL_FILE");
        core.end();
    }
    // Starts the core and, on success, looks up the real port by the tag of the first inbound,
    // because the tests ask for port 0. A refused document leaves port as it was.
    int begin(json doc)
    {
        const int rc = core.begin(doc.dump());
        if (rc == 0)
            port = core.listenerPort(doc["I"][0]["t"]);
        return rc;
    }
    CoreLibrary core;
    EchoServer echo;
    TempDir dir;
    uint16_t port = 0;
};

std::string nested(size_t depth)
{
    // nested(3) gives "[[[]]]". That is well-formed JSON, so a refusal has to come from the depth
    // and not from a syntax error.
    return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 20,000 crashed a host on an 8 MiB stack, 5,000 on a 2 MiB thread.
TEST_F(RobustnessTest, DeeplyNestedDocumentsAreRefusedOnASmallStack)
{
    json doc = config({ { "b1", "b1", 0 } }, directOutbound());
    std::string text = doc.dump();
    // The text ends in "}", so inserting one place before the end adds a last member. The leading
    // comma relies on the object already having one. Splicing text also keeps the 20,000 levels
    // out of the test's own json values.
    text.insert(text.size() - 1, ",\"deep\":" + nested(20000));
    json probe = directOutbound();
    std::string probeText = probe.dump();
    probeText.insert(probeText.size() - 1, ",\"deep\":" + nested(20000));
    int rc = 0;
    std::string probeResult;
    // A thread with a 2 MiB stack, as the client's workers have.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 2 << 20);
    // pthread_create takes a plain function pointer, so the lambda can't capture, and its inputs
    // and outputs travel through one void*. The pointers lead to locals of the test, which outlive
    // the thread because it is joined below.
    struct Job {
        CoreLibrary* core;
        std::string* text;
        std::string* probeText;
        int* rc;
        std::string* probeResult;
    } job { &core, &text, &probeText, &rc, &probeResult };
    pthread_t thread;
    ASSERT_EQ(
        pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                auto* j = static_cast<Job*>(arg);
                *j->rc = j->core->begin(*j->text);
                *j->probeResult
                    = j->core->take(j->core->fn<char* (*)(const char*, uint32_t)>("zyn_ping_ex")(j->probeText->c_str(), 100)).value_or("");
                return nullptr;
            },
            &job),
        0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(rc, -1);
    // The begin ran on the other thread, so this check also needs the error text to be readable
    // from a different thread than the one that failed.
    EXPECT_NE(core.lastError().find("deeper than 64"), std::string::npos) << core.lastError();
    const json r = json::parse(probeResult);
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("deeper"), std::string::npos) << probeResult;
}

TEST_F(RobustnessTest, RoutingPatternsAreBoundedAndMatchInLinearTime)
{
    // Puts one pattern into a rule that leads to "x0". A host that matches shows up below as SOCKS
    // reply 2, a host that doesn't as a flow through "p0".
    auto withPattern = [](const std::string& pattern) {
        return config(
            { { "b1", "b1", 0 } }, directOutbound(), json::array({ { { "tp", "f" }, { "do", { "regexp:" + pattern } }, { "ot", "x0" } } }));
    };
    EXPECT_EQ(begin(withPattern(std::string(100000, 'a'))), -1) << "a 100,000-character pattern compiles on no core";
    EXPECT_NE(core.lastError().find("1024"), std::string::npos) << core.lastError();
    EXPECT_EQ(begin(withPattern("(?=look)ahead")), -1) << "what RE2 cannot match in linear time is refused";
    // Catastrophic for a backtracking engine: 2^40 paths before "no match".
    ASSERT_EQ(begin(withPattern("^(a+)+$")), 0) << core.lastError();
    // Forty letters satisfy the pattern up to the "!", so the failure shows only after all of
    // them, the worst case for backtracking. The .localhost ending lets the miss still reach the
    // echo server.
    const std::string host = std::string(40, 'a') + "!.localhost";
    int code = -1;
    int fd = socksConnect(port, host, echo.port(), &code);
    EXPECT_GE(fd, 0) << "reply " << code;
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(core.recentFlows(1)["flows"][0]["outbound_tag"], "p0");
    fd = socksConnect(port, std::string(40, 'a'), echo.port(), &code);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(code, 2) << "the pattern still matches what it names";
    EXPECT_EQ(core.end(), 0);
}

// 300 nested CONNECTs to the core's own inbound made 303 threads.
TEST_F(RobustnessTest, ConnectToTheCoresOwnListenerIsRefused)
{
    ASSERT_EQ(begin(config({ { "b1", "mixed", 0 } }, directOutbound())), 0) << core.lastError();
    int code = -1;
    EXPECT_LT(socksConnect(port, "127.0.0.1", port, &code), 0);
    EXPECT_EQ(code, 2);
    EXPECT_LT(socksConnect(port, "localhost", port, &code), 0);
    EXPECT_EQ(code, 2);
    int status = -1;
    EXPECT_LT(httpConnect(port, "127.0.0.1", port, &status), 0);
    EXPECT_EQ(status, 403);
    const json flow = core.recentFlows(1)["flows"][0];
    EXPECT_EQ(flow["state"], "blocked");
    EXPECT_NE(flow["error"].get<std::string>().find("listener of this core"), std::string::npos) << flow.dump();
}

TEST_F(RobustnessTest, ConnectionsPastTheLimitAreClosedAndTheRestServed)
{
    // Set before begin, so that the core starts with the limit. setenv copies the path, so the
    // temporary string may go.
    setenv("ZYNCORE_CONTROL_FILE", dir.write("control.json", R"({"limits":{"max_connections":3}})").c_str(), 1);
    json doc = config({ { "b1", "b1", 0 } }, directOutbound());
    // The long first two values keep the silent connections below from timing out, which would
    // free a slot and spoil the count of three.
    doc["P"] = policy(60, 300, 5, 5);
    ASSERT_EQ(begin(doc), 0) << core.lastError();
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectTo(port));
        ASSERT_GE(held.back(), 0);
    }
    // connect itself succeeds even past the limit, as the kernel completes it from the listen
    // queue; the refusal shows only as a close afterwards.
    const int refused = connectTo(port);
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(closedWithin(refused, 5000)) << "the fourth connection must be closed at once";
    ::close(refused);
    EXPECT_NE(core.text("zyn_qlog").value_or("").find("connection refused, 3 are open"), std::string::npos);
    // The three are still served; once one goes, a new one is accepted again.
    ::close(held.back());
    // Removed from the list because the loop at the end would otherwise close the same number
    // again, by then perhaps another socket's.
    held.pop_back();
    int fd = -1;
    ASSERT_TRUE(waitUntil([&] {
        fd = socksConnect(port, "127.0.0.1", echo.port());
        return fd >= 0;
    }));
    ::close(fd);
    for (int h : held)
        ::close(h);
}

// The policy section: a silent client, an idle tunnel, a client that half-closes toward a
// target that never answers, and a target that half-closes toward a client that stays.
TEST_F(RobustnessTest, PolicyTimeOutsEndSessions)
{
    SilentServer silent;
    json doc = config({ { "b1", "b1", 0 } }, directOutbound());
    doc["P"] = policy(1, 2, 1, 1);
    ASSERT_EQ(begin(doc), 0) << core.lastError();

    const int mute = connectTo(port); // handshake: says nothing
    const int idle = socksConnect(port, "127.0.0.1", echo.port()); // connection idle
    const int halfClient = socksConnect(port, "127.0.0.1", silent.port()); // downlink only
    ASSERT_GE(mute, 0);
    ASSERT_GE(idle, 0);
    ASSERT_GE(halfClient, 0);
    // Accepting here, before halfTarget connects, pairs this socket with halfClient: accept hands
    // out connections in the order they arrived.
    const int halfClientTarget = silent.acceptOne();
    ASSERT_GE(halfClientTarget, 0);
    ::shutdown(halfClient, SHUT_WR);
    const int halfTarget = socksConnect(port, "127.0.0.1", silent.port()); // uplink only
    ASSERT_GE(halfTarget, 0);
    const int target = silent.acceptOne();
    ASSERT_GE(target, 0);
    ::shutdown(target, SHUT_WR); // the target is done; the client keeps its side open

    // The timers run side by side, so a later check may find its close already there. Bounds of 5
    // to 6 s leave slack over time-outs of 1 to 2 s.
    EXPECT_TRUE(closedWithin(mute, 5000)) << "handshake time-out (1 s)";
    EXPECT_TRUE(closedWithin(idle, 6000)) << "idle time-out (2 s)";
    EXPECT_TRUE(closedWithin(halfClient, 5000)) << "downlink-only time-out (1 s) after the client's half-close";
    EXPECT_TRUE(closedWithin(halfClientTarget, 5000)) << "the target's side goes with it";
    EXPECT_TRUE(closedWithin(target, 5000)) << "uplink-only time-out (1 s) after the target's half-close";
    for (int fd : { mute, idle, halfClient, halfClientTarget, halfTarget, target })
        ::close(fd);
}

TEST_F(RobustnessTest, SessionStuckWritingEndsWithTheClientsReset)
{
    SilentServer source;
    ASSERT_EQ(begin(config({ { "b1", "b1", 0 } }, directOutbound())), 0) << core.lastError();
    const int client = socksConnect(port, "127.0.0.1", source.port());
    ASSERT_GE(client, 0);
    const int remote = source.acceptOne();
    ASSERT_GE(remote, 0);
    // The target floods; the client reads nothing, so the core's queue toward it fills.
    std::atomic<bool> stop { false };
    std::atomic<bool> remoteEnded { false };
    std::thread flood([&] {
        const std::string chunk(64 * 1024, 'f');
        // The 100 ms poll lets the thread see stop even while the socket stays full. MSG_DONTWAIT
        // is needed because a writable socket may have room for less than 64 KiB, and a blocking
        // send would then hang. MSG_NOSIGNAL turns the SIGPIPE of a dead connection into an error.
        // EAGAIN just means full.
        while (!stop) {
            pollfd p { remote, POLLOUT, 0 };
            if (::poll(&p, 1, 100) == 1 && ::send(remote, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
                remoteEnded = true;
                return;
            }
        }
    });
    ASSERT_TRUE(waitUntil([&] { return core.down() > 256 * 1024; })) << "the flood did not start";
    // Linger switched on with a time of 0 makes close discard unsent data and send a reset.
    linger reset { 1, 0 };
    setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client); // a reset, not an orderly close
    // remoteEnded turns true when a send to the core fails, that is, when the core has dropped the
    // target's side too. The result is judged only after the thread is joined.
    const bool ended = waitUntil([&] { return remoteEnded.load(); }, std::chrono::seconds(10));
    stop = true;
    flood.join();
    ::close(remote);
    EXPECT_TRUE(ended) << "the core went on holding a session whose client reset";
}

// Two requests on one keep-alive connection: only the first may reach its host.
TEST_F(RobustnessTest, HttpKeepAliveConnectionForwardsOnlyItsFirstRequest)
{
    SilentServer origin;
    ASSERT_EQ(begin(config({ { "b2", "b2", 0 } }, directOutbound())), 0) << core.lastError();
    const int client = connectTo(port);
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    // Both requests go out together, so the second can already lie in the core's buffer while it
    // handles the first.
    sendAll(client,
        "GET http://" + host + "/one HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n" + "GET http://" + host
            + "/two HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const int served = origin.acceptOne();
    ASSERT_GE(served, 0);
    // Asking for 4096 bytes, more than one request fills, keeps the read waiting for its full
    // time, which gives a wrongly forwarded second request the chance to show.
    const std::string request = readN(served, 4096, 1000);
    EXPECT_NE(request.find("GET /one HTTP/1.1\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("Connection: close\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("keep-alive"), std::string::npos) << request;
    EXPECT_EQ(request.find("/two"), std::string::npos) << "the second request reached the first host: " << request;
    sendAll(served, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\none");
    ::close(served);
    const std::string answer = readUntilClose(client, 5000);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\none") << "and the client connection ends with it";
    ::close(client);
    EXPECT_EQ(origin.acceptOne(200), -1) << "no second connection to the host either";
}

// Without "sc": "tls" a trojan request goes over plain TCP; with it, the first byte is a TLS record.
TEST_F(RobustnessTest, TrojanUsesTlsOnlyAsItsSecuritySettingsSay)
{
    SilentServer server;
    json plain = { { "c", "a3" }, { "s", { { "sv", { { { "a", "127.0.0.1" }, { "p", server.port() }, { "pw", "secret" } } } } } },
        { "ss", { { "n", "tcp" } } } };
    json tls = plain;
    tls["ss"]["sc"] = "tls";
    tls["ss"]["ts"] = { { "sn", "localhost" } };
    for (const auto& [outbound, wantTls] : { std::pair { plain, false }, std::pair { tls, true } }) {
        SCOPED_TRACE(wantTls ? "tls" : "plain");
        ASSERT_EQ(begin(config({ { "b1", "b1", 0 } }, outbound)), 0) << core.lastError();
        // socksConnect may not return until the core's dial to this server gets somewhere, so it
        // runs on its own thread while this one plays the server.
        auto pending = std::async(std::launch::async, [&] { return socksConnect(port, "127.0.0.1", echo.port()); });
        const int peer = server.acceptOne();
        ASSERT_GE(peer, 0);
        // 58 bytes are the 56 hex digits of a 28-byte SHA-224 plus CR and LF. The TLS case looks
        // only at the first of them.
        const std::string first = readN(peer, 58, 5000);
        ::close(peer);
        ASSERT_FALSE(first.empty());
        if (wantTls) {
            EXPECT_EQ(first[0], '\x16') << "a TLS handshake record";
        } else {
            // The SHA-224 of "secret" in hex, then CRLF.
            EXPECT_EQ(first, "95c7fbca92ac5083afda62a564a3d014fc3b72c9140e3cb99ea6bf12\r\n");
        }
        const int fd = pending.get();
        if (fd >= 0)
            ::close(fd);
        core.end();
    }
}

TEST_F(RobustnessTest, ExportsAreCallableFromAnyThreadAtAnyTime)
{
    auto stop = core.fn<int32_t (*)()>("zyn_cored_stop");
    auto start = core.fn<int32_t (*)(uint16_t)>("zyn_cored_start");
    for (int round = 0; round < 20; ++round) {
        ASSERT_GT(start(0), 0);
        auto a = std::async(std::launch::async, stop);
        auto b = std::async(std::launch::async, stop);
        ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "two concurrent zyn_cored_stop deadlocked";
        ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "two concurrent zyn_cored_stop deadlocked";
        EXPECT_EQ(a.get(), 0);
        EXPECT_EQ(b.get(), 0);
    }
    // Starts, stops, terminations and documents from four threads at once.
    const std::string doc = config({ { "b1", "b1", 0 } }, directOutbound()).dump();
    std::vector<std::future<void>> workers;
    for (int t = 0; t < 4; ++t)
        workers.push_back(std::async(std::launch::async, [&, t] {
            // The results are ignored: begin may rightly fail while an engine runs, and what
            // matters here is that the calls return.
            for (int i = 0; i < 25; ++i) {
                if (t == 0)
                    core.begin(doc);
                else if (t == 1)
                    core.end();
                else if (t == 2)
                    core.fn<int32_t (*)()>("zyn_terminate_all_sessions")();
                else
                    core.json("zyn_capabilities");
            }
        }));
    for (auto& w : workers)
        ASSERT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "an export hung under concurrent calls";
    // Depending on which call came last, an engine may or may not be running, and end() must
    // return 0 in both cases.
    EXPECT_EQ(core.end(), 0);
    EXPECT_EQ(core.lifecycle(), 0);
}

// 500 sessions open at once: no thread per connection, and threads and descriptors return
// to where they were once the sessions and the engine are gone.
TEST_F(RobustnessTest, FiveHundredConcurrentSocksSessionsReturnToBaseline)
{
    // The library and the echo server are already up, so both counts include them and the test
    // measures just what the engine adds.
    const size_t threadsBefore = threadCount();
    const size_t descriptorsBefore = openDescriptors();
    ASSERT_EQ(begin(config({ { "b1", "b1", 0 } }, directOutbound())), 0) << core.lastError();
    const size_t engineThreads = threadCount() - threadsBefore;
    EXPECT_LE(engineThreads, 12u) << "one loop thread and a fixed pool of dial workers";
    std::vector<int> sessions;
    for (int i = 0; i < 500; ++i) {
        const int fd = socksConnect(port, "127.0.0.1", echo.port());
        ASSERT_GE(fd, 0) << "session " << i;
        sessions.push_back(fd);
    }
    EXPECT_EQ(threadCount(), threadsBefore + engineThreads) << "500 open sessions must not add threads";
    // The pings start once all 500 are open, and each carries its own number, from "ping 0" to
    // "ping 499", so bytes that reach the wrong session are noticed.
    for (size_t i = 0; i < sessions.size(); ++i) {
        const std::string ping = "ping " + std::to_string(i);
        ASSERT_TRUE(sendAll(sessions[i], ping));
        ASSERT_EQ(readN(sessions[i], ping.size(), 5000), ping) << "session " << i;
    }
    for (int fd : sessions)
        ::close(fd);
    ASSERT_TRUE(waitUntil([&] { return core.recentFlows(500)["flows"].back()["state"] == "closed"; }));
    EXPECT_EQ(core.end(), 0);
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; })) << threadCount() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() == descriptorsBefore; }))
        << openDescriptors() << " descriptors, " << descriptorsBefore << " before";
}

// Out of descriptors, the traffic API stopped accepting for good while still reporting its port.
TEST(TrafficApiDescriptors, AcceptingGoesOnAfterDescriptorsRunOut)
{
    // Lowering the limit and using up descriptors affects a whole process, so it happens in a
    // child, which reports through its exit code: each stage returns its own number.
    testsupport::ChildProcess child([] {
        CoreLibrary core;
        const int port = core.fn<int32_t (*)(uint16_t)>("zyn_cored_start")(0);
        if (port <= 0)
            return 10;
        rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        // The limit bounds descriptor numbers, so this leaves about 16 free slots for dup to fill.
        // Only the soft limit changes.
        limit.rlim_cur = openDescriptors() + 16;
        setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> filler;
        for (int fd; (fd = ::dup(0)) >= 0;)
            filler.push_back(fd);
        // Room for one client socket, none for the daemon's accept. A thread of the library
        // may take the freed slot first; then free the next one.
        int starved = -1;
        while (starved < 0 && !filler.empty()) {
            ::close(filler.back());
            filler.pop_back();
            starved = connectTo(static_cast<uint16_t>(port));
        }
        // Proof that accept really failed; without it the success below would show nothing. The
        // filler stays open until then.
        const bool starvedSeen
            = waitUntil([&] { return core.text("zyn_qlog").value_or("").find("[Cored] accept failed") != std::string::npos; });
        for (int fd : filler)
            ::close(fd);
        if (starved >= 0)
            ::close(starved);
        if (!starvedSeen)
            return 14;
        const int fd = connectTo(static_cast<uint16_t>(port));
        if (fd < 0)
            return 11;
        sendAll(fd, "GET /api/v1/traffic HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string r = readUntilClose(fd, 5000);
        ::close(fd);
        if (r.rfind("HTTP/1.1 200", 0) != 0)
            return 12;
        return core.fn<int32_t (*)()>("zyn_cored_listening_port")() == port ? 0 : 13;
    });
    EXPECT_EQ(testsupport::ChildProcess::exitCode(child.wait(std::chrono::seconds(20))), 0)
        << "11: no connection, 12: no answer after the descriptors came back, 13: port lost, 14: accept never failed";
}

} // namespace
