// What one client can take from the service: body sizes, the request log's memory, and
// connections that sit idle or never start TLS.

#include <filesystem>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "service_client.h"

namespace devservice::testing {
namespace {

using LimitsTest = DevServiceTest;

int connectLoopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A body of exactly the limit is read; one byte more is refused before any work.
TEST_F(LimitsTest, BodyLimitIsOneMebibyteInclusive)
{
    EXPECT_EQ(client_->postText("/api/v3/client/query", std::string(1048576, ' '), {}).json["code"], 4001);
    EXPECT_EQ(client_->postText("/api/v3/client/query", std::string(1048577, ' '), {}).status, 413);
}

// Chunked bodies never carry a length the limit could be checked against up front: the refusal
// comes right after the head, before any of the body is read.
TEST_F(LimitsTest, ChunkedBodiesAreRefused)
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), service_->caFile().c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const int fd = connectLoopback(service_->apiPort());
    ASSERT_GE(fd, 0);
    timeval limit { 10, 0 }; // an unanswered request fails here instead of hanging
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    const std::string head = "POST /api/v3/client/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl.get(), head.data(), static_cast<int>(head.size())), static_cast<int>(head.size()));
    std::string answer;
    char buf[4096];
    for (int n; answer.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;)
        answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 411") << answer;
    Json log = client_->control("GET", "/control/requests").json;
    EXPECT_TRUE(log.empty()) << "a refused body reaches no route: " << log.dump().substr(0, 200);
}

// The service's end of the connection whose client end is fd, found among this process's sockets.
int acceptedEndOf(int fd)
{
    sockaddr_in mine {};
    socklen_t length = sizeof mine;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0)
        return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int candidate = std::stoi(entry.path().filename().string());
        sockaddr_in peer {};
        length = sizeof peer;
        if (candidate != fd && ::getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET
            && peer.sin_port == mine.sin_port)
            return candidate;
    }
    return -1;
}

// Replies go out in parts (head, body); none of them may wait for the client's delayed ACK.
TEST_F(LimitsTest, AcceptedConnectionsSendWithoutWaitingForAnAck)
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    for (const int port : { service_->apiPort(), service_->controlPort() }) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        timeval limit { 10, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // An answer (a finished handshake, or a reply) means the service holds the connection.
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        if (port == service_->apiPort()) {
            SSL_set_fd(ssl.get(), fd);
            ASSERT_EQ(SSL_connect(ssl.get()), 1);
        } else {
            const std::string request = "GET /control/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
            char buf[64];
            ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
        }
        const int accepted = acceptedEndOf(fd);
        ASSERT_GE(accepted, 0) << port;
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_EQ(noDelay, 1) << port;
        ::close(fd);
    }
}

TEST_F(LimitsTest, RequestLogIsCappedByBytes)
{
    IssuedKey key = client_->registerKey();
    // 60 KB requests: a thousand of them held parsed took hundreds of megabytes.
    Json big = client_->queryBody("service.health", { { "pad", std::string(60000, 'p') } });
    for (int i = 0; i < 120; ++i)
        ASSERT_EQ(client_->query("/api/v3/client/query", key, big).inner["c"], 0);
    const Json log = client_->control("GET", "/control/requests").json;
    ASSERT_TRUE(log.is_array());
    EXPECT_LT(log.dump().size(), size_t(4 << 20) + 200000) << "the log kept more than its byte limit";
    EXPECT_LT(log.size(), 120u);
    EXPECT_LE(service_->state().logBytes(), size_t(4 << 20));
    // The newest requests are the ones kept.
    EXPECT_EQ(log.back()["decrypted"]["p"]["pad"].get<std::string>().size(), 60000u);
}

// Connections that never start TLS and idle keep-alive connections each hold a worker only for
// a while; the rest of the clients are served meanwhile.
TEST_F(LimitsTest, SilentAndIdleConnectionsDoNotStallOtherClients)
{
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) {
        int fd = connectLoopback(service_->apiPort());
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    std::vector<std::unique_ptr<httplib::SSLClient>> idle;
    for (int i = 0; i < 8; ++i) {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", service_->apiPort());
        c->set_ca_cert_path(service_->caFile().c_str());
        c->enable_server_certificate_verification(true);
        c->set_keep_alive(true);
        ASSERT_TRUE(c->Get("/api/v3/client/contract"));
        idle.push_back(std::move(c));
    }
    // A one-second read limit: a stalled service fails this, a served one answers at once.
    httplib::SSLClient fresh("127.0.0.1", service_->apiPort());
    fresh.set_ca_cert_path(service_->caFile().c_str());
    fresh.enable_server_certificate_verification(true);
    fresh.set_connection_timeout(1, 0);
    fresh.set_read_timeout(1, 0);
    auto r = fresh.Get("/api/v3/client/bootstrap");
    ASSERT_TRUE(r) << "a new client was not served while 48 connections sat idle";
    EXPECT_EQ(r->status, 200);
    for (int fd : silent) {
        // The service gives up on a connection that never sends a ClientHello.
        pollfd p { fd, POLLIN, 0 };
        ASSERT_EQ(::poll(&p, 1, 15000), 1) << "a silent connection was never closed";
        char byte;
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
}

// Every control route that reads a JSON body refuses one nested past 64 levels, even when a
// member follows the deep value, and the service keeps answering.
TEST_F(LimitsTest, ControlBodiesNestedTooDeepAreRefused)
{
    const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"count\":1}";
    httplib::Client control("127.0.0.1", service_->controlPort());
    for (const char* path :
        { "/control/account", "/control/bundles/publish", "/control/crash-reports", "/control/cs/reply", "/control/debug-access",
            "/control/entitlement", "/control/entry-pool", "/control/invite", "/control/mirel", "/control/notices",
            "/control/orders/plan_order", "/control/rules", "/control/subscription", "/control/telemetry", "/control/update" }) {
        const auto reply = control.Post(path, deep, "application/json");
        ASSERT_TRUE(reply) << path;
        EXPECT_GE(reply->status, 400) << path;
        EXPECT_LT(reply->status, 500) << path;
    }
    EXPECT_EQ(client_->control("GET", "/control/notices", Json()).status, 200);
}

} // namespace
} // namespace devservice::testing
