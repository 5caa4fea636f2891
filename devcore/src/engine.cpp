#include "engine.h"

#include "core_runtime.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zyn {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
constexpr auto kDialTimeout = 10s;

std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool domainMatches(const DomainMatcher& m, const std::string& host)
{
    switch (m.kind) {
    case DomainMatcher::Full:
        return host == m.value;
    case DomainMatcher::Suffix:
        return host == m.value
            || (host.size() > m.value.size() && host.compare(host.size() - m.value.size(), m.value.size(), m.value) == 0
                && host[host.size() - m.value.size() - 1] == '.');
    case DomainMatcher::Keyword:
        return host.find(m.value) != std::string::npos;
    case DomainMatcher::Regex:
        return std::regex_search(host, *m.regex);
    }
    return false;
}

bool ruleMatches(const RoutingRule& r, const std::string& host, const std::string& ip, uint16_t port, const std::string& network)
{
    if (r.networks && std::find(r.networks->begin(), r.networks->end(), network) == r.networks->end())
        return false;
    if (!r.ports.empty()) {
        bool any = false;
        for (const auto& p : r.ports)
            any = any || (port >= p.low && port <= p.high);
        if (!any)
            return false;
    }
    if (r.hasDomains) {
        if (host.empty() || isIpLiteral(host))
            return false;
        bool any = false;
        for (const auto& d : r.domains)
            any = any || domainMatches(d, host);
        if (!any)
            return false;
    }
    if (r.hasIps) {
        if (ip.empty())
            return false;
        bool any = false;
        for (const auto& c : r.ips)
            any = any || cidrContains(c, ip);
        if (!any)
            return false;
    }
    return true;
}
} // namespace

struct Engine::Session {
    uint64_t id = 0;
    std::string inboundTag;
    std::string outboundTag;
    std::string flowId;
    std::atomic<int64_t> up { 0 };
    std::atomic<int64_t> down { 0 };
    std::mutex lock;
    Stream* client = nullptr;
    Stream* remote = nullptr;
    bool terminated = false;

    void abort()
    {
        std::lock_guard g(lock);
        terminated = true;
        if (client)
            client->abort();
        if (remote)
            remote->abort();
    }
};

std::unique_ptr<Engine> Engine::start(CoreConfig config, FlowLog& flows, std::string& error, int& code)
{
    std::unique_ptr<Engine> e(new Engine(std::move(config), flows));
    for (const auto& oc : e->config_.outbounds) {
        auto ob = makeOutbound(oc, error, code);
        if (!ob)
            return nullptr;
        e->counters_[oc.tag] = std::make_unique<TagCounters>();
        e->outbounds_[oc.tag] = std::move(ob);
    }
    for (const auto& oc : e->config_.outbounds)
        if (!oc.viaTag.empty())
            e->outbounds_[oc.tag]->setVia(e->outbounds_[oc.viaTag].get());
    e->defaultTag_ = e->config_.outbounds.front().tag;
    for (const auto& in : e->config_.inbounds) {
        auto l = std::make_unique<Listener>();
        l->config = in;
        l->fd = listenTcp(in.listen, in.port, l->port, error);
        if (l->fd < 0) {
            error = "inbound " + in.tag + ": " + error;
            code = kBeginListenFailed;
            e->stop(); // closes the listeners opened so far
            return nullptr;
        }
        e->listeners_.push_back(std::move(l));
    }
    for (auto& l : e->listeners_) {
        Listener* raw = l.get();
        raw->thread = std::thread([eng = e.get(), raw] { eng->acceptLoop(*raw); });
    }
    return e;
}

Engine::~Engine()
{
    stop();
}

void Engine::stop()
{
    stopping_ = true; // a repeated stop finds nothing left to close and returns at once
    for (auto& l : listeners_) {
        if (l->fd >= 0)
            ::shutdown(l->fd, SHUT_RDWR);
    }
    for (auto& l : listeners_) {
        if (l->thread.joinable())
            l->thread.join();
        if (l->fd >= 0) {
            ::close(l->fd);
            l->fd = -1;
        }
    }
    std::unique_lock g(sessionsLock_);
    for (int fd : clientFds_)
        ::shutdown(fd, SHUT_RDWR);
    for (auto& [id, s] : sessions_)
        s->abort();
    sessionsDone_.wait(g, [this] { return workers_ == 0; });
}

void Engine::acceptLoop(Listener& l)
{
    while (!stopping_) {
        sockaddr_storage peer {};
        socklen_t len = sizeof peer;
        int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (stopping_)
                break;
            if (errno == EMFILE || errno == ENFILE) {
                ::poll(nullptr, 0, 50);
                continue;
            }
            break;
        }
        std::unique_lock g(sessionsLock_);
        if (stopping_) {
            ::close(fd);
            break;
        }
        ++workers_;
        clientFds_.insert(fd);
        g.unlock();
        std::thread([this, &l, fd] {
            handle(l.config, fd);
            std::lock_guard done(sessionsLock_);
            clientFds_.erase(fd);
            if (--workers_ == 0)
                sessionsDone_.notify_all();
        }).detach();
    }
}

void Engine::handle(const InboundConfig& inbound, int fd)
{
    sockaddr_storage peer {};
    socklen_t len = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    char buf[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, buf, sizeof buf);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, buf, sizeof buf);
    const bool loopbackPeer = isLoopbackIp(buf);
    auto client = std::make_unique<TcpStream>(fd);
    // A stalled client must not hold a worker forever while it negotiates.
    timeval tv { 30, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (inbound.kind == "b1") {
        handleSocks(inbound, std::move(client), loopbackPeer);
    } else if (inbound.kind == "b2") {
        handleHttp(inbound, std::move(client), loopbackPeer);
    } else {
        uint8_t first = 0;
        if (::recv(fd, &first, 1, MSG_PEEK) != 1)
            return;
        if (first == 0x05)
            handleSocks(inbound, std::move(client), loopbackPeer);
        else
            handleHttp(inbound, std::move(client), loopbackPeer);
    }
}

bool Engine::checkAccount(const InboundConfig& in, const std::string& user, const std::string& pass) const
{
    for (const auto& [u, p] : in.accounts)
        if (u == user && p == pass)
            return true;
    return false;
}

RouteDecision Engine::route(const std::string& rawHost, uint16_t port, const std::string& network) const
{
    std::shared_lock table(tableLock_);
    const std::string host = lower(rawHost);
    std::string ip = isIpLiteral(host) ? host : std::string {};
    auto pick = [&](const std::string& ipNow) -> std::optional<RouteDecision> {
        for (size_t i = 0; i < config_.rules.size(); ++i) {
            const auto& r = config_.rules[i];
            if (ruleMatches(r, host, ipNow, port, network))
                return RouteDecision { static_cast<int>(i), r.outboundTag, r.fallbackTag };
        }
        return std::nullopt;
    };
    std::optional<RouteDecision> d = pick(ip);
    if (!d && ip.empty() && (config_.domainStrategy == "in" || config_.domainStrategy == "ip")) {
        std::string resolved, err;
        if (resolveLoopback(host, resolved, err))
            d = pick(resolved);
    }
    RouteDecision out = d ? *d : RouteDecision { -1, defaultTag_, {} };
    std::lock_guard g(activeLock_);
    if (!activeTag_.empty() && out.tag == "p0")
        out.tag = activeTag_;
    return out;
}

bool Engine::setActiveOutbound(const std::string& tag)
{
    if (!hasOutbound(tag))
        return false;
    std::lock_guard g(activeLock_);
    activeTag_ = tag == "p0" ? std::string {} : tag;
    return true;
}

StreamPtr Engine::dial(const InboundConfig& inbound, const std::string& host, uint16_t port, std::shared_ptr<Session>& session,
    bool& blocked, std::string& error)
{
    RouteDecision d = route(host, port, "tcp");
    FlowRecord rec;
    rec.inboundTag = inbound.tag;
    rec.outboundTag = d.tag;
    rec.targetHost = host;
    rec.targetPort = port;
    rec.ruleIndex = d.ruleIndex;
    rec.connectionSessionId = config_.connectionSessionId;
    session = std::make_shared<Session>();
    session->inboundTag = inbound.tag;
    session->outboundTag = d.tag;
    session->flowId = flows_.open(rec);
    {
        std::lock_guard g(sessionsLock_);
        session->id = nextSession_++;
        sessions_[session->id] = session;
    }
    Outbound* ob = nullptr;
    Outbound* fb = nullptr;
    {
        std::shared_lock table(tableLock_);
        ob = outbounds_.at(d.tag).get();
        if (!d.fallbackTag.empty())
            fb = outbounds_.at(d.fallbackTag).get();
    }
    blocked = ob->blocks();
    StreamPtr remote = ob->open(host, port, kDialTimeout, error);
    if (!remote && !blocked && !d.fallbackTag.empty()) {
        std::string fbError;
        remote = fb->open(host, port, kDialTimeout, fbError);
        if (remote) {
            session->outboundTag = d.fallbackTag;
            flows_.setOutbound(session->flowId, d.fallbackTag);
        } else
            error += "; fallback " + d.fallbackTag + ": " + fbError;
    }
    if (!remote) {
        finishSession(session, blocked ? "blocked" : "failed", error);
        CoreRuntime::instance().log(std::string("[Engine] ") + (blocked ? "blocked " : "dial failed ") + host + ":" + std::to_string(port)
            + " via " + d.tag + ": " + error);
    }
    return remote;
}

void Engine::finishSession(const std::shared_ptr<Session>& s, const std::string& state, const std::string& error)
{
    flows_.finish(s->flowId, s->outboundTag, s->terminated ? "terminated" : state, error, s->up.load(), s->down.load());
    std::lock_guard g(sessionsLock_);
    sessions_.erase(s->id);
}

void Engine::carry(std::shared_ptr<Session> session, Stream& client, Stream& remote)
{
    {
        std::lock_guard g(session->lock);
        session->client = &client;
        session->remote = &remote;
        if (session->terminated || stopping_) {
            client.abort();
            remote.abort();
        }
    }
    timeval none { 0, 0 };
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    TagCounters* tc = counters_.at(session->outboundTag).get();
    std::vector<uint8_t> buf(256 * 1024);
    bool clientOpen = true, remoteOpen = true;
    // Shadowsocks and plain TCP pass a half-close on; a TLS tunnel cannot, so a client that
    // stops sending ends a trojan session.
    const bool remoteHalfClose = dynamic_cast<TlsStream*>(&remote) == nullptr;
    std::string error;
    auto pump = [&](Stream& from, Stream& to, bool upstream) -> bool {
        long n = from.readSome(buf.data(), buf.size());
        if (n == kWouldBlock)
            return true;
        if (n <= 0)
            return false;
        // Counted before the write, so a peer that has seen the bytes always finds them
        // in the counters.
        (upstream ? session->up : session->down) += n;
        (upstream ? tc->up : tc->down) += n;
        (upstream ? totalUp_ : totalDown_) += n;
        return to.writeAll(buf.data(), static_cast<size_t>(n));
    };
    // Plain TCP on both sides moves through kernel pipes without copying into user space.
    int upPipe[2] = { -1, -1 }, downPipe[2] = { -1, -1 };
    const bool splicing = dynamic_cast<TcpStream*>(&client) && dynamic_cast<TcpStream*>(&remote) && ::pipe2(upPipe, O_CLOEXEC) == 0
        && ::pipe2(downPipe, O_CLOEXEC) == 0;
    if (splicing) {
        fcntl(upPipe[1], F_SETPIPE_SZ, 1 << 20);
        fcntl(downPipe[1], F_SETPIPE_SZ, 1 << 20);
    }
    auto splicePump = [&](Stream& from, Stream& to, bool upstream) -> bool {
        int* p = upstream ? upPipe : downPipe;
        ssize_t n = ::splice(from.fd(), nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        if (n <= 0)
            return false;
        (upstream ? session->up : session->down) += n;
        (upstream ? tc->up : tc->down) += n;
        (upstream ? totalUp_ : totalDown_) += n;
        while (n > 0) {
            ssize_t m = ::splice(p[0], nullptr, to.fd(), nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0)
                return false;
            n -= m;
        }
        return true;
    };
    auto move
        = [&](Stream& from, Stream& to, bool upstream) { return splicing ? splicePump(from, to, upstream) : pump(from, to, upstream); };
    while (clientOpen || remoteOpen) {
        bool clientReady = clientOpen && client.hasBuffered();
        bool remoteReady = remoteOpen && remote.hasBuffered();
        if (!clientReady && !remoteReady) {
            pollfd p[2] = { { clientOpen ? client.fd() : -1, POLLIN, 0 }, { remoteOpen ? remote.fd() : -1, POLLIN, 0 } };
            int pr = ::poll(p, 2, -1);
            if (pr < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            clientReady = clientOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
            remoteReady = remoteOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR));
        }
        if (clientReady && !move(client, remote, true)) {
            clientOpen = false;
            if (!remoteHalfClose || !remoteOpen)
                break;
            remote.shutdownWrite();
        }
        if (remoteReady && remoteOpen && !move(remote, client, false)) {
            remoteOpen = false;
            if (!clientOpen)
                break;
            client.shutdownWrite();
        }
    }
    for (int fd : { upPipe[0], upPipe[1], downPipe[0], downPipe[1] })
        if (fd >= 0)
            ::close(fd);
    {
        std::lock_guard g(session->lock);
        session->client = nullptr;
        session->remote = nullptr;
    }
    finishSession(session, "closed", error);
}

namespace {
bool readSocksAddress(Stream& s, uint8_t atyp, std::string& host)
{
    uint8_t buf[256];
    if (atyp == 0x01) {
        if (!s.readExact(buf, 4))
            return false;
        char out[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, buf, out, sizeof out);
        host = out;
    } else if (atyp == 0x04) {
        if (!s.readExact(buf, 16))
            return false;
        char out[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, buf, out, sizeof out);
        host = out;
    } else if (atyp == 0x03) {
        if (!s.readExact(buf, 1))
            return false;
        size_t n = buf[0];
        if (n == 0 || !s.readExact(buf + 1, n))
            return false;
        host.assign(reinterpret_cast<char*>(buf + 1), n);
    } else {
        return false;
    }
    return true;
}

void socksReply(Stream& s, uint8_t code)
{
    const uint8_t reply[10] = { 0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0 };
    s.writeAll(reply, sizeof reply);
}
} // namespace

void Engine::handleSocks(const InboundConfig& inbound, std::unique_ptr<TcpStream> client, bool loopbackPeer)
{
    uint8_t head[2];
    if (!client->readExact(head, 2) || head[0] != 0x05 || head[1] == 0)
        return;
    std::vector<uint8_t> methods(head[1]);
    if (!client->readExact(methods.data(), methods.size()))
        return;
    const bool needAuth = inbound.requireAuth && !(inbound.noauthLoopback && loopbackPeer);
    auto offered = [&](uint8_t m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
    // A loopback client excused from authentication may still bring the accounts' credentials.
    uint8_t want = 0xFF;
    if (!needAuth && offered(0x00))
        want = 0x00;
    else if (!inbound.accounts.empty() && offered(0x02))
        want = 0x02;
    if (want == 0xFF) {
        const uint8_t refuse[2] = { 0x05, 0xFF };
        client->writeAll(refuse, 2);
        return;
    }
    const uint8_t choose[2] = { 0x05, want };
    if (!client->writeAll(choose, 2))
        return;
    if (want == 0x02) {
        uint8_t ver, len;
        uint8_t buf[256];
        if (!client->readExact(&ver, 1) || ver != 0x01 || !client->readExact(&len, 1) || !client->readExact(buf, len))
            return;
        std::string user(reinterpret_cast<char*>(buf), len);
        if (!client->readExact(&len, 1) || !client->readExact(buf, len))
            return;
        std::string pass(reinterpret_cast<char*>(buf), len);
        const bool ok = checkAccount(inbound, user, pass);
        const uint8_t status[2] = { 0x01, static_cast<uint8_t>(ok ? 0x00 : 0x01) };
        client->writeAll(status, 2);
        if (!ok)
            return;
    }
    uint8_t req[4];
    if (!client->readExact(req, 4) || req[0] != 0x05)
        return;
    std::string host;
    uint8_t portBytes[2];
    if (!readSocksAddress(*client, req[3], host) || !client->readExact(portBytes, 2)) {
        socksReply(*client, 0x08);
        return;
    }
    const uint16_t port = static_cast<uint16_t>((portBytes[0] << 8) | portBytes[1]);
    if (req[1] != 0x01) {
        // UDP ASSOCIATE and BIND are not carried by the development core.
        socksReply(*client, 0x07);
        return;
    }
    std::shared_ptr<Session> session;
    bool blocked = false;
    std::string error;
    StreamPtr remote = dial(inbound, host, port, session, blocked, error);
    if (!remote) {
        socksReply(*client, blocked ? 0x02 : 0x05);
        return;
    }
    socksReply(*client, 0x00);
    carry(session, *client, *remote);
}

namespace {
std::string base64Decode(const std::string& in)
{
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char c : in) {
        if (c == '=')
            break;
        auto pos = chars.find(c);
        if (pos == std::string::npos)
            return {};
        val = (val << 6) + static_cast<int>(pos);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

bool splitHostPort(const std::string& hp, uint16_t defaultPort, std::string& host, uint16_t& port)
{
    std::string h = hp;
    std::string p;
    if (!h.empty() && h.front() == '[') {
        auto close = h.find(']');
        if (close == std::string::npos)
            return false;
        host = h.substr(1, close - 1);
        if (close + 1 < h.size() && h[close + 1] == ':')
            p = h.substr(close + 2);
    } else if (auto colon = h.rfind(':'); colon != std::string::npos && h.find(':') == colon) {
        host = h.substr(0, colon);
        p = h.substr(colon + 1);
    } else {
        host = h;
    }
    if (host.empty())
        return false;
    if (p.empty()) {
        port = defaultPort;
        return defaultPort != 0;
    }
    try {
        size_t used = 0;
        int v = std::stoi(p, &used);
        if (used != p.size() || v < 1 || v > 65535)
            return false;
        port = static_cast<uint16_t>(v);
    } catch (...) {
        return false;
    }
    return true;
}
} // namespace

void Engine::handleHttp(const InboundConfig& inbound, std::unique_ptr<TcpStream> client, bool loopbackPeer)
{
    std::string head;
    uint8_t buf[4096];
    size_t headEnd = std::string::npos;
    while ((headEnd = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > 32 * 1024)
            return;
        long n = client->readSome(buf, sizeof buf);
        if (n <= 0)
            return;
        head.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    std::string rest = head.substr(headEnd + 4);
    head.resize(headEnd + 2);
    auto lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.rfind(' ');
    auto respond = [&](const std::string& status, const std::string& extra = {}) {
        client->writeAll("HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    };
    if (sp1 == std::string::npos || sp2 == sp1) {
        respond("400 Bad Request");
        return;
    }
    const std::string method = requestLine.substr(0, sp1);
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = requestLine.substr(sp2 + 1);
    // Headers, without the proxy's own ones when the request is forwarded.
    std::string forwardedHeaders;
    std::string proxyAuth;
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        std::string name = lower(line.substr(0, colon));
        if (name == "proxy-authorization") {
            std::string v = line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(' '));
            proxyAuth = v;
            continue;
        }
        if (name == "proxy-connection")
            continue;
        forwardedHeaders += line + "\r\n";
    }
    const bool needAuth = inbound.requireAuth && !(inbound.noauthLoopback && loopbackPeer);
    if (needAuth) {
        bool ok = false;
        if (proxyAuth.rfind("Basic ", 0) == 0) {
            std::string cred = base64Decode(proxyAuth.substr(6));
            auto colon = cred.find(':');
            ok = colon != std::string::npos && checkAccount(inbound, cred.substr(0, colon), cred.substr(colon + 1));
        }
        if (!ok) {
            respond("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"proxy\"\r\n");
            return;
        }
    }
    std::string host;
    uint16_t port = 0;
    std::string originRequest;
    if (method == "CONNECT") {
        if (!splitHostPort(target, 0, host, port)) {
            respond("400 Bad Request");
            return;
        }
    } else {
        if (target.rfind("http://", 0) != 0) {
            respond("400 Bad Request");
            return;
        }
        std::string afterScheme = target.substr(7);
        auto slash = afterScheme.find('/');
        std::string authority = afterScheme.substr(0, slash);
        std::string path = slash == std::string::npos ? "/" : afterScheme.substr(slash);
        if (!splitHostPort(authority, 80, host, port)) {
            respond("400 Bad Request");
            return;
        }
        originRequest = method + " " + path + " " + version + "\r\n" + forwardedHeaders + "\r\n";
    }
    std::shared_ptr<Session> session;
    bool blocked = false;
    std::string error;
    StreamPtr remote = dial(inbound, host, port, session, blocked, error);
    if (!remote) {
        respond(blocked ? "403 Forbidden" : "502 Bad Gateway");
        return;
    }
    if (method == "CONNECT") {
        if (!client->writeAll("HTTP/1.1 200 Connection established\r\n\r\n")) {
            finishSession(session, "closed", "client went away");
            return;
        }
    } else {
        rest = originRequest + rest;
    }
    if (!rest.empty()) {
        session->up += static_cast<int64_t>(rest.size());
        counters_.at(session->outboundTag)->up += static_cast<int64_t>(rest.size());
        totalUp_ += static_cast<int64_t>(rest.size());
        if (!remote->writeAll(rest)) {
            finishSession(session, "failed", "cannot forward the request");
            return;
        }
    }
    carry(session, *client, *remote);
}

int Engine::terminateSessions(const std::string* tag)
{
    std::vector<std::shared_ptr<Session>> hit;
    {
        std::lock_guard g(sessionsLock_);
        for (auto& [id, s] : sessions_)
            if (!tag || s->outboundTag == *tag)
                hit.push_back(s);
    }
    for (auto& s : hit)
        s->abort();
    return static_cast<int>(hit.size());
}

bool Engine::hasOutbound(const std::string& tag) const
{
    std::shared_lock table(tableLock_);
    return outbounds_.count(tag) > 0;
}

int64_t Engine::replaceOutbounds(const std::vector<OutboundConfig>& replacements, bool terminateDisplaced, std::string& error)
{
    std::vector<std::unique_ptr<Outbound>> built;
    for (const auto& oc : replacements) {
        int code = kBeginOk;
        std::string why;
        auto ob = makeOutbound(oc, why, code);
        if (!ob) {
            error = code == kBeginUnsupportedOutbound ? "unsupported_kind" : "invalid_outbound";
            CoreRuntime::instance().log("[Engine] outbound swap refused for " + oc.tag + ": " + why);
            return -1;
        }
        built.push_back(std::move(ob));
    }
    {
        std::unique_lock table(tableLock_);
        for (const auto& oc : replacements)
            if (!outbounds_.count(oc.tag) || (!oc.viaTag.empty() && !outbounds_.count(oc.viaTag))) {
                error = "unknown_tag:" + oc.tag;
                return -1;
            }
        for (size_t i = 0; i < replacements.size(); ++i) {
            const auto& oc = replacements[i];
            if (!oc.viaTag.empty())
                built[i]->setVia(outbounds_.at(oc.viaTag).get());
            retired_.push_back(std::move(outbounds_[oc.tag]));
            outbounds_[oc.tag] = std::move(built[i]);
            for (auto& existing : config_.outbounds)
                if (existing.tag == oc.tag)
                    existing = oc;
        }
    }
    int64_t closed = 0;
    if (terminateDisplaced)
        for (const auto& oc : replacements)
            closed += terminateSessions(&oc.tag);
    CoreRuntime::instance().log("[Engine] swapped " + std::to_string(replacements.size()) + " outbound(s), closed " + std::to_string(closed)
        + " displaced connection(s)");
    return closed;
}

void Engine::replaceRouting(std::string domainStrategy, std::vector<RoutingRule> rules)
{
    std::unique_lock table(tableLock_);
    config_.domainStrategy = std::move(domainStrategy);
    config_.rules = std::move(rules);
}

std::vector<OutboundConfig> Engine::outboundConfigs() const
{
    std::shared_lock table(tableLock_);
    return config_.outbounds;
}

json Engine::perTagTraffic() const
{
    json perTag = json::object();
    for (const auto& [tag, c] : counters_)
        perTag[tag] = { { "upload_bytes", c->up.load() }, { "download_bytes", c->down.load() } };
    return perTag;
}

bool Engine::tagTraffic(const std::string& tag, int64_t& up, int64_t& down) const
{
    const std::string compact = tag == "proxy" ? "p0" : tag == "direct" ? "d0" : tag == "block" ? "x0" : tag;
    auto it = counters_.find(compact);
    if (it == counters_.end())
        return false;
    up = it->second->up.load();
    down = it->second->down.load();
    return true;
}

std::vector<ListenerInfo> Engine::listeners() const
{
    std::vector<ListenerInfo> out;
    for (const auto& l : listeners_) {
        const std::string proto = l->config.kind == "b1" ? "socks" : l->config.kind == "b2" ? "http" : "mixed";
        out.push_back({ l->config.tag, proto, l->config.listen, l->port });
    }
    return out;
}

} // namespace zyn
