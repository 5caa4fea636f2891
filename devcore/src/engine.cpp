/*
 * Runs a local proxy: it accepts SOCKS5 and HTTP proxy clients, routes each request to an outbound
 * by rules, dials the target and relays bytes both ways while counting them. Engine::start builds
 * outbounds and listeners first and then starts the dial pool and the single loop thread. Each
 * connection becomes a Session that lives on that loop; the blocking dial runs on a pool worker,
 * which posts its result back. Other threads reach sessions through onLoop, and the outbound table
 * and rules are guarded by tableLock_ because they can be replaced while running. stop() takes all
 * this down in a fixed order.
 */
#include "engine.h"

#include "core_runtime.h"
#include "text_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <asio.hpp>
#include <cstring>
#include <future>
#include <re2/re2.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zyn {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
constexpr auto kDialTimeout = 10s;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxRequestHead = 32 * 1024;
// Bytes one direction moves before the loop turns to other connections.
constexpr size_t kBytesPerTurn = 1 << 20;

bool domainMatches(const DomainMatcher& m, const std::string& host)
{
    switch (m.kind) {
    case DomainMatcher::Full:
        return host == m.value;
    case DomainMatcher::Suffix:
        // The character before the suffix must be a dot. For the value "example.com",
        // "a.example.com" has the dot at index 13 - 11 - 1 = 1 and matches, while "badexample.com"
        // has "d" at index 2 and does not.
        return host == m.value
            || (host.size() > m.value.size() && host.compare(host.size() - m.value.size(), m.value.size(), m.value) == 0
                && host[host.size() - m.value.size() - 1] == '.');
    case DomainMatcher::Keyword:
        return host.find(m.value) != std::string::npos;
    case DomainMatcher::Regex:
        // A missing pattern matches nothing. PartialMatch finds the pattern anywhere in the host,
        // so a rule that means the whole name needs its own anchors.
        return m.regex && RE2::PartialMatch(host, *m.regex);
    }
    return false;
}

// The kinds of condition are joined by "and", the entries inside one kind by "or". A kind that is
// not set puts no limit on the rule, so a rule without conditions takes every connection.
// hasDomains and hasIps are separate from their lists: a flag that is set over an empty list
// matches nothing.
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
        // An address is never compared with domain entries, so a keyword such as "10." cannot
        // match the target 10.0.0.1.
        if (host.empty() || isIpLiteral(host))
            return false;
        bool any = false;
        for (const auto& d : r.domains)
            any = any || domainMatches(d, host);
        if (!any)
            return false;
    }
    if (r.hasIps) {
        // Without a known address an IP condition fails rather than being skipped. route() counts
        // on this when it tries the rules again with a resolved address.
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

std::string socksReply(uint8_t code)
{
    // Version, result code, a reserved byte, address type 1 (IPv4), then four address and two port
    // bytes, all zero: ten bytes. The braces matter, since building the string from a literal
    // would stop at the first zero byte.
    return std::string { '\x05', static_cast<char>(code), '\x00', '\x01', 0, 0, 0, 0, 0, 0 };
}

// Each character adds six bits, and a byte is taken out once eight are there. "TWE=" gives 19,
// then 19 * 64 + 22 = 1238, which shifted right by 4 is 77 ("M"); the "E" then yields 97 ("a"). A
// character outside the alphabet gives an empty result, which the caller treats as missing
// credentials because it holds no colon.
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

// Accepts "host", "host:port", "[v6]" and "[v6]:port". "[::1]:443" gives "::1" and 443, while a
// bare "::1" has more than one colon and is taken whole as a host. A defaultPort of 0 means that
// the port must be written out. On false, host may already have been changed.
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
        // stoi stops at the first character that is not a digit, so "80x" would pass as 80 without
        // the length check. Text that does not start with a number, or is too large, throws and
        // lands in the catch.
        if (used != p.size() || v < 1 || v > 65535)
            return false;
        port = static_cast<uint16_t>(v);
    } catch (...) {
        return false;
    }
    return true;
}
} // namespace

struct Engine::Listener {
    explicit Listener(asio::io_context& io)
        : acceptor(io)
        , backoff(io)
    {
    }
    InboundConfig config;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer backoff;
    // The port actually bound. It differs from config.port when that is 0 and the system picks a
    // free one.
    uint16_t port = 0;
    // Keeps the retry loop in accept() from logging every 100 ms; the next successful accept
    // clears it.
    bool reportedExhaustion = false;
};

// One accepted connection, from the inbound handshake through the dial to the relay. Lives on
// the loop thread: every member is touched there only, except dialCancel_, which the dial
// worker reads.
class Engine::Session : public std::enable_shared_from_this<Session> {
public:
    // client_ owns the descriptor and clientWait_ borrows the same number for readiness waits. The
    // borrower must be released, not closed, or the descriptor would be closed twice.
    Session(Engine& engine, const InboundConfig& inbound, int fd, bool loopbackPeer, uint64_t id)
        : engine_(engine)
        , inbound_(inbound)
        , loopbackPeer_(loopbackPeer)
        , id_(id)
        , client_(std::make_unique<TcpStream>(fd))
        , clientWait_(*engine.io_, fd)
        , remoteWait_(*engine.io_)
        , deadline_(*engine.io_)
        , idle_(*engine.io_)
        , halfClosed_(*engine.io_)
    {
    }

    // Needs a shared_ptr to exist already, since each pending wait holds one to keep the session
    // alive. A handshake limit of 0 means no deadline. The timer callback still checks the phase,
    // because cancelling cannot recall a callback that is already queued.
    void start()
    {
        const auto limit = engine_.config_.policy.handshake;
        if (limit.count() > 0) {
            deadline_.expires_after(limit);
            deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
                if (!ec && self->phase_ == Phase::Handshake)
                    self->close("", "");
            });
        }
        waitForRequest();
    }

    ~Session()
    {
        // Normally closed already; the streams own the descriptors either way.
        if (clientWait_.is_open())
            clientWait_.release();
        if (remoteWait_.is_open())
            remoteWait_.release();
    }

    // False until dial() opens the flow record, so terminateSessions passes over connections that
    // are still in their handshake.
    bool hasFlow() const { return !flowId_.empty() && phase_ != Phase::Closed; }
    const std::string& outboundTag() const { return outboundTag_; }

    void terminate()
    {
        terminated_ = true;
        close("terminated", "");
    }

    // Idempotent; the flow record (when there is one) is finished with state and error.
    void close(const std::string& state, const std::string& error)
    {
        if (phase_ == Phase::Closed)
            return;
        // Erasing the session from the engine's table below may drop the last other reference, so
        // this one keeps the object alive until the function returns.
        auto self = shared_from_this();
        // Set before anything is cancelled: callbacks and a late dial result look at the phase and
        // leave a closed session alone.
        phase_ = Phase::Closed;
        dialCancel_ = true;
        deadline_.cancel();
        idle_.cancel();
        halfClosed_.cancel();
        // Releasing hands the descriptors back (cancelling their waits); the streams close them.
        clientWait_.release();
        if (remoteWait_.is_open())
            remoteWait_.release();
        // The streams go after the waiters have let go of the descriptors. The other way round,
        // the loop could still be watching a number that the system has already given to a new
        // connection.
        client_.reset();
        remote_.reset();
        if (!flowId_.empty())
            engine_.flows_.finish(flowId_, outboundTag_, terminated_ ? "terminated" : state, error, up_, down_);
        // The phase check at the top lets this run once per session, which keeps openConnections_
        // in step with the increment in accept() and so keeps the connection limit exact.
        engine_.sessions_.erase(id_);
        --engine_.openConnections_;
    }

private:
    // Phases move forward only: Handshake, Dialing, Relaying, with Closed reachable from each of
    // them. remote_ is set just before Relaying begins, so code that uses both streams tests for
    // that phase first.
    enum class Phase { Handshake, Dialing, Relaying, Closed };
    enum class Protocol { Unknown, Socks, Http };

    // ---- Inbound handshake ----

    void waitForRequest()
    {
        clientWait_.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](std::error_code ec) {
            if (!ec && self->phase_ == Phase::Handshake)
                self->readRequest();
        });
    }

    // Input collects in in_ and the parser is called after each read. A parser that lacks bytes
    // simply returns with the phase unchanged, and the last check here waits for more; one that
    // dialed or closed has left Handshake, so no further wait is started.
    void readRequest()
    {
        uint8_t buf[4096];
        const long n = client_->readSome(buf, sizeof buf);
        if (n == kWouldBlock)
            return waitForRequest();
        if (n <= 0)
            return close("", "");
        in_.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
        // Bounds what a client can make the session store before its request is complete. Bytes
        // sent early behind the request count too if they arrive in the same read.
        if (in_.size() > kMaxRequestHead)
            return close("", "");
        // Decided once, on the first bytes. A "b1" inbound speaks SOCKS and a "b2" inbound HTTP;
        // for other kinds a first byte of 5 means SOCKS, and anything else is parsed as HTTP.
        if (protocol_ == Protocol::Unknown)
            protocol_ = inbound_.kind == "b1" ? Protocol::Socks
                : inbound_.kind == "b2"       ? Protocol::Http
                : in_[0] == '\x05'            ? Protocol::Socks
                                              : Protocol::Http;
        if (protocol_ == Protocol::Socks)
            parseSocks();
        else
            parseHttp();
        if (phase_ == Phase::Handshake)
            waitForRequest();
    }

    // Handshake answers are a few bytes on a socket that has sent nothing yet: they go at once.
    bool reply(const std::string& bytes) { return client_->write(bytes) && client_->pendingOutput() == 0; }

    void parseSocks()
    {
        // Loops because a client may send greeting, credentials and request in one go. Each step
        // waits until its message is whole, removes exactly those bytes from in_ and moves
        // socksStep_ on, so the next message starts at index 0.
        for (;;) {
            if (socksStep_ == 0) { // greeting
                if (in_.size() < 2)
                    return;
                // The cast matters where char is signed: a count above 127 would turn negative.
                // For the greeting 05 02 00 02 the count is 2, four bytes are needed, and the
                // offered methods are 00 and 02.
                const auto methods = static_cast<uint8_t>(in_[1]);
                if (in_[0] != '\x05' || methods == 0)
                    return close("", "");
                if (in_.size() < 2u + methods)
                    return;
                const std::string offered = in_.substr(2, methods);
                in_.erase(0, 2u + methods);
                const bool needAuth = inbound_.requireAuth && !(inbound_.noauthLoopback && loopbackPeer_);
                // A loopback client excused from authentication may still bring the accounts' credentials.
                char want = '\xFF';
                if (!needAuth && offered.find('\x00') != std::string::npos)
                    want = '\x00';
                else if (!inbound_.accounts.empty() && offered.find('\x02') != std::string::npos)
                    want = '\x02';
                // 0xFF tells the client that no offered method is acceptable, and it is sent
                // before closing. With authentication required but no accounts configured, this is
                // the answer to every client that is not excused.
                if (!reply(std::string { '\x05', want }) || want == '\xFF')
                    return close("", "");
                socksStep_ = want == '\x02' ? 1 : 2;
            } else if (socksStep_ == 1) { // user name and password
                if (in_.size() < 2)
                    return;
                // The message is version, name length, name, password length, password. For "user"
                // and "pass" that is 3 + 4 + 4 = 11 bytes, with the password length at index 6.
                // Both lengths are checked against in_ before they are used to index it.
                const size_t ulen = static_cast<uint8_t>(in_[1]);
                if (in_[0] != '\x01')
                    return close("", "");
                if (in_.size() < 3 + ulen)
                    return;
                const size_t plen = static_cast<uint8_t>(in_[2 + ulen]);
                if (in_.size() < 3 + ulen + plen)
                    return;
                const bool ok = engine_.checkAccount(inbound_, in_.substr(2, ulen), in_.substr(3 + ulen, plen));
                in_.erase(0, 3 + ulen + plen);
                if (!reply(std::string { '\x01', ok ? '\x00' : '\x01' }) || !ok)
                    return close("", "");
                socksStep_ = 2;
            } else { // request
                // Four header bytes and one more, because for a domain name the fifth byte holds
                // its length.
                if (in_.size() < 5)
                    return;
                if (in_[0] != '\x05')
                    return close("", "");
                const char command = in_[1];
                const char atyp = in_[3];
                // For a domain the length byte is included: "example.com" gives 1 + 11 = 12, so
                // the port sits at indexes 16 and 17 and the request is 18 bytes long. A result of
                // 0 is an unknown address type and 1 is an empty name; both are refused.
                const size_t addressLength = atyp == '\x01' ? 4
                    : atyp == '\x04'                        ? 16
                    : atyp == '\x03'                        ? 1 + static_cast<uint8_t>(in_[4])
                                                            : 0;
                if (addressLength == 0 || addressLength == 1) {
                    reply(socksReply(0x08));
                    return close("", "");
                }
                if (in_.size() < 4 + addressLength + 2)
                    return;
                std::string host;
                if (atyp == '\x03') {
                    host = in_.substr(5, addressLength - 1);
                } else {
                    char out[INET6_ADDRSTRLEN] = {};
                    inet_ntop(atyp == '\x01' ? AF_INET : AF_INET6, in_.data() + 4, out, sizeof out);
                    host = out;
                }
                // The port arrives high byte first: 0x01 0xBB is 1 * 256 + 187 = 443.
                const auto port = static_cast<uint16_t>(
                    (static_cast<uint8_t>(in_[4 + addressLength]) << 8) | static_cast<uint8_t>(in_[5 + addressLength]));
                in_.erase(0, 4 + addressLength + 2);
                if (command != '\x01') {
                    // UDP ASSOCIATE and BIND are not carried by the development core.
                    reply(socksReply(0x07));
                    return close("", "");
                }
                mode_ = Mode::Socks;
                // What is left in in_ was sent by the client ahead of the answer. It becomes the
                // first data for the target, so it is not lost.
                return dial(host, port, std::move(in_));
            }
        }
    }

    // Any extra header lines must end in CRLF themselves. The result of reply() is ignored because
    // the callers close the session right afterwards.
    void respondHttp(const std::string& status, const std::string& extra = {})
    {
        reply("HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    }

    void parseHttp()
    {
        const size_t headEnd = in_.find("\r\n\r\n");
        if (headEnd == std::string::npos)
            return;
        std::string rest = in_.substr(headEnd + 4);
        // Keeps the CRLF of the last header line, so every line in head ends with one and the
        // searches in the loop below always find it.
        std::string head = in_.substr(0, headEnd + 2);
        in_.clear();
        const auto lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        // Splitting at the first and the last space yields method, target and version. A line with
        // fewer than two spaces is refused.
        const auto sp1 = requestLine.find(' ');
        const auto sp2 = requestLine.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) {
            respondHttp("400 Bad Request");
            return close("", "");
        }
        const std::string method = requestLine.substr(0, sp1);
        const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string version = requestLine.substr(sp2 + 1);
        // Headers, without the proxy's own ones and the connection's when the request is forwarded.
        std::string forwardedHeaders, proxyAuth;
        std::optional<size_t> contentLength;
        bool chunked = false;
        for (size_t pos = lineEnd + 2; pos < head.size();) {
            const auto e = head.find("\r\n", pos);
            const std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            const auto colon = line.find(':');
            const std::string name = lower(line.substr(0, colon));
            std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            // Credentials for this proxy are kept here and not passed on to the target. The
            // connection headers are dropped as well, since the forwarded request gets its own
            // "Connection: close".
            if (name == "proxy-authorization") {
                proxyAuth = value;
                continue;
            }
            if (name == "proxy-connection" || name == "connection" || name == "keep-alive")
                continue;
            if (name == "content-length") {
                // Digits alone and at most 15 of them, so the conversion below can neither throw
                // nor overflow 64 bits.
                if (value.empty() || value.size() > 15
                    || !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
                    respondHttp("400 Bad Request");
                    return close("", "");
                }
                contentLength = std::stoull(value);
            }
            if (name == "transfer-encoding")
                chunked = true;
            forwardedHeaders += line + "\r\n";
        }
        const bool needAuth = inbound_.requireAuth && !(inbound_.noauthLoopback && loopbackPeer_);
        if (needAuth) {
            bool ok = false;
            if (proxyAuth.rfind("Basic ", 0) == 0) {
                const std::string cred = base64Decode(proxyAuth.substr(6));
                // Split at the first colon, so a password may contain colons but a user name may
                // not.
                const auto colon = cred.find(':');
                ok = colon != std::string::npos && engine_.checkAccount(inbound_, cred.substr(0, colon), cred.substr(colon + 1));
            }
            if (!ok) {
                respondHttp("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"proxy\"\r\n");
                return close("", "");
            }
        }
        std::string host;
        uint16_t port = 0;
        if (method == "CONNECT") {
            // There is no default port here: CONNECT must name one.
            if (!splitHostPort(target, 0, host, port)) {
                respondHttp("400 Bad Request");
                return close("", "");
            }
            mode_ = Mode::HttpConnect;
            return dial(host, port, std::move(rest));
        }
        if (target.rfind("http://", 0) != 0) {
            respondHttp("400 Bad Request");
            return close("", "");
        }
        // Each plain request is forwarded on its own with "Connection: close", and the client
        // connection ends with its answer: a later request on a keep-alive connection never
        // reaches the first request's host.
        if (chunked) {
            // A chunked body has no length known in advance, and uplinkLeft_ needs one to tell
            // where this request ends.
            respondHttp("411 Length Required");
            return close("", "");
        }
        const std::string afterScheme = target.substr(7);
        const auto slash = afterScheme.find('/');
        const std::string authority = afterScheme.substr(0, slash);
        const std::string path = slash == std::string::npos ? "/" : afterScheme.substr(slash);
        if (!splitHostPort(authority, 80, host, port)) {
            respondHttp("400 Bad Request");
            return close("", "");
        }
        const size_t body = contentLength.value_or(0);
        const size_t bodyNow = std::min(body, rest.size());
        // With a Content-Length of 100 and 30 body bytes already read, 30 go out with the head and
        // pump() forwards the remaining 70. Bytes in rest beyond the body belong to a later
        // request and are dropped.
        uplinkLeft_ = body - bodyNow;
        mode_ = Mode::HttpPlain;
        return dial(host, port,
            method + " " + path + " " + version + "\r\n" + forwardedHeaders + "Connection: close\r\n\r\n" + rest.substr(0, bodyNow));
    }

    // ---- Dial ----

    void dial(const std::string& host, uint16_t port, std::string first)
    {
        // Leaving Handshake ends the request reading and makes a deadline callback that is already
        // queued harmless.
        phase_ = Phase::Dialing;
        deadline_.cancel();
        first_ = std::move(first);
        const RouteDecision d = engine_.route(host, port, "tcp");
        FlowRecord rec;
        rec.inboundTag = inbound_.tag;
        rec.outboundTag = d.tag;
        rec.targetHost = host;
        rec.targetPort = port;
        rec.ruleIndex = d.ruleIndex;
        rec.connectionSessionId = engine_.config_.connectionSessionId;
        outboundTag_ = d.tag;
        // The record is opened before the refusals below, so refused connections appear in the
        // flow log too.
        flowId_ = engine_.flows_.open(rec);
        // The worker uses these raw pointers without a lock. They survive a swap because
        // replaceOutbounds moves old outbounds to retired_ and does not destroy them.
        Outbound* ob = engine_.outboundFor(d.tag);
        Outbound* fb = d.fallbackTag.empty() ? nullptr : engine_.outboundFor(d.fallbackTag);
        // A CONNECT to the core's own listener would feed the core its own connections.
        if (engine_.isOwnListener(host, port))
            return refuse(true, "refused: " + host + ":" + std::to_string(port) + " is a listener of this core");
        if (ob->blocks())
            return refuse(true, "blocked by outbound " + d.tag);
        // One budget serves both the chosen outbound and the fallback. Its cancel pointer leads
        // into this session, which the posted job keeps alive through self.
        auto budget = std::make_shared<DialBudget>(DialBudget::within(kDialTimeout));
        budget->wakeFd = engine_.wakeFd_;
        budget->cancel = &dialCancel_;
        asio::post(*engine_.dialPool_, [self = shared_from_this(), ob, fb, host, port, budget, fallbackTag = d.fallbackTag] {
            std::string error;
            StreamPtr remote = ob->open(host, port, *budget, error);
            bool usedFallback = false;
            // The fallback is for a failed dial, not for one that was called off because the
            // session closed.
            if (!remote && fb && !budget->cancel->load()) {
                std::string fbError;
                remote = fb->open(host, port, *budget, fbError);
                usedFallback = remote != nullptr;
                if (!remote)
                    error += "; fallback " + fallbackTag + ": " + fbError;
            }
            // The stream travels in a shared box because the captures of the posted handler are
            // const and could not be moved from.
            auto result = std::make_shared<StreamPtr>(std::move(remote));
            asio::post(*self->engine_.io_, [self, result, error, usedFallback, fallbackTag, host, port] {
                self->dialed(std::move(*result), error, usedFallback ? fallbackTag : std::string(), host, port);
            });
        });
    }

    void refuse(bool blocked, const std::string& error)
    {
        // The record is final before the client hears the answer.
        const std::string state = blocked ? "blocked" : "failed";
        engine_.flows_.finish(flowId_, outboundTag_, terminated_ ? "terminated" : state, error, up_, down_);
        // Cleared so that close(), called at the end, does not finish the same record a second
        // time.
        flowId_.clear();
        CoreRuntime::instance().log(std::string("[Engine] ") + (blocked ? "" : "dial failed: ") + error);
        // The client can tell the cases apart: 0x02 or 403 when the connection is not allowed,
        // 0x05 or 502 when the dial failed.
        if (mode_ == Mode::Socks)
            reply(socksReply(blocked ? 0x02 : 0x05));
        else
            respondHttp(blocked ? "403 Forbidden" : "502 Bad Gateway");
        close(state, error);
    }

    void dialed(StreamPtr remote, const std::string& error, const std::string& fallbackTag, const std::string& host, uint16_t port)
    {
        if (phase_ != Phase::Dialing)
            return; // terminated or stopped meanwhile; the stream closes here
        if (!remote)
            return refuse(false, host + ":" + std::to_string(port) + " via " + outboundTag_ + ": " + error);
        if (!fallbackTag.empty()) {
            // From here on the traffic counts for the outbound that really carries it, and
            // terminateSessions finds the session under that tag.
            outboundTag_ = fallbackTag;
            engine_.flows_.setOutbound(flowId_, fallbackTag);
        }
        // Success is reported only now that the target is connected. A plain HTTP request gets no
        // answer of ours, since the target's own response follows.
        if ((mode_ == Mode::Socks && !reply(socksReply(0x00)))
            || (mode_ == Mode::HttpConnect && !reply("HTTP/1.1 200 Connection established\r\n\r\n")))
            return close("closed", "client went away");
        remote_ = std::move(remote);
        remoteWait_.assign(remote_->fd());
        phase_ = Phase::Relaying;
        if (!first_.empty()) {
            // The first bytes count as upload like any others; for a plain request that includes
            // the rewritten head.
            count(true, first_.size());
            if (!remote_->write(first_))
                return close("failed", "cannot forward the request");
            first_.clear();
        }
        touch();
        const auto idle = engine_.config_.policy.connectionIdle;
        if (idle.count() > 0)
            watchIdle(idle);
        // Each direction is started once and then keeps itself going through its waits. If the
        // first call closes the session, the second finds the phase changed and touches no stream.
        pump(true);
        pump(false);
    }

    // ---- Relay ----

    void count(bool up, size_t n)
    {
        const auto bytes = static_cast<int64_t>(n);
        (up ? up_ : down_) += bytes;
        // The same bytes are added in three places: the session for its flow record, the
        // outbound's tag, and the engine's totals.
        TagCounters& tc = engine_.counters(outboundTag_);
        (up ? tc.up : tc.down) += bytes;
        (up ? engine_.totalUp_ : engine_.totalDown_) += bytes;
    }

    void touch() { lastActivity_ = std::chrono::steady_clock::now(); }

    // Traffic does not reset the timer, it just updates lastActivity_. With a limit of 300 s and
    // the last byte at 100 s, the timer set at 0 fires at 300, sees 200 s of silence and sets
    // itself for 400.
    void watchIdle(std::chrono::seconds limit)
    {
        idle_.expires_at(lastActivity_ + limit);
        idle_.async_wait([self = shared_from_this(), limit](std::error_code ec) {
            if (ec || self->phase_ != Phase::Relaying)
                return;
            if (std::chrono::steady_clock::now() - self->lastActivity_ >= limit)
                return self->close("closed", "idle for " + std::to_string(limit.count()) + " s");
            self->watchIdle(limit);
        });
    }

    // Both helpers dereference remote_ or client_ directly, so they may be used only while
    // relaying.
    Stream& from(bool up) { return up ? *client_ : *remote_; }
    Stream& into(bool up) { return up ? *remote_ : *client_; }
    asio::posix::stream_descriptor& waiter(bool clientSide) { return clientSide ? clientWait_ : remoteWait_; }

    // Moves what can be moved in one direction now (up: client to target), then waits for the
    // source to become readable or, while the target's queue is full, for the target to drain.
    void pump(bool up)
    {
        bool& open = up ? upOpen_ : downOpen_;
        size_t moved = 0;
        int buffered = 0;
        while (phase_ == Phase::Relaying && open) {
            // Stops reading while the other side is behind, which bounds the memory of a session
            // whose receiver is slow. The drained side calls pump() again.
            if (into(up).pendingOutput() >= engine_.config_.policy.bufferBytes) {
                waitWritable(!up);
                return;
            }
            // A fast connection would otherwise hold the loop thread. With full 64 KiB reads this
            // is reached after 16 of them, and the rest waits its turn behind other queued work.
            if (moved >= kBytesPerTurn) {
                asio::post(*engine_.io_, [self = shared_from_this(), up] { self->pump(up); });
                return;
            }
            // Once a plain request is out, the client's further bytes (a later request on a
            // keep-alive connection) are read and dropped; its end closes the session.
            const bool discard = up && mode_ == Mode::HttpPlain && uplinkLeft_ == 0;
            // One buffer serves all sessions, which works because relaying happens on the loop
            // thread alone and each chunk is written before the next read.
            uint8_t* buffer = engine_.relayBuffer_.data();
            size_t want = engine_.relayBuffer_.size();
            // Never reads past the declared body, so the bytes of a following request are not
            // forwarded to this target.
            if (up && mode_ == Mode::HttpPlain && !discard)
                want = std::min(want, uplinkLeft_);
            const long n = from(up).readSome(buffer, want);
            // Dropped bytes are neither counted as traffic nor seen as activity. An empty socket
            // falls through to the normal wait below.
            if (discard && n != kWouldBlock) {
                if (n <= 0)
                    return close("closed", "");
                continue;
            }
            if (n > 0) {
                count(up, static_cast<size_t>(n));
                touch();
                if (!into(up).write(buffer, static_cast<size_t>(n)))
                    return close("closed", up ? "target connection lost" : "client connection lost");
                moved += static_cast<size_t>(n);
                if (up && mode_ == Mode::HttpPlain)
                    uplinkLeft_ -= static_cast<size_t>(n);
                continue;
            }
            if (n == kWouldBlock) {
                // While the stream still reports buffered input, the descriptor need not become
                // readable again, and waiting on it could stall. The read is therefore retried, at
                // most three times in one call, before the wait is armed.
                if (from(up).hasBuffered() && ++buffered < 4)
                    continue;
                waitReadable(up);
                break;
            }
            if (n == 0) {
                ended(up);
                break;
            }
            return close("closed", up ? "client connection lost" : "target connection lost");
        }
        if (phase_ == Phase::Relaying && into(up).pendingOutput() > 0)
            waitWritable(!up);
        finishWhenDone();
    }

    void waitReadable(bool up)
    {
        // pump() is entered from several places; the flag keeps at most one read wait per side. It
        // is cleared before pump() runs again, so that call can arm a new one.
        bool& armed = up ? clientReadArmed_ : remoteReadArmed_;
        if (armed)
            return;
        armed = true;
        waiter(up).async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this(), up](std::error_code ec) {
            (up ? self->clientReadArmed_ : self->remoteReadArmed_) = false;
            if (!ec && self->phase_ == Phase::Relaying)
                self->pump(up);
        });
    }

    void waitWritable(bool clientSide)
    {
        bool& armed = clientSide ? clientWriteArmed_ : remoteWriteArmed_;
        if (armed)
            return;
        armed = true;
        waiter(clientSide)
            .async_wait(asio::posix::stream_descriptor::wait_write, [self = shared_from_this(), clientSide](std::error_code ec) {
                (clientSide ? self->clientWriteArmed_ : self->remoteWriteArmed_) = false;
                if (ec || self->phase_ != Phase::Relaying)
                    return;
                Stream& s = clientSide ? *self->client_ : *self->remote_;
                // A peer that reset its side fails here, so a session stuck writing ends with it.
                if (!s.flush())
                    return self->close("closed", clientSide ? "client connection lost" : "target connection lost");
                self->touch();
                // Part of the queue may remain, so the wait is renewed. Even when the source has
                // already ended, the pump() call below is needed: its loop is skipped, but
                // finishWhenDone() then sees the empty queue and closes the session.
                if (s.pendingOutput() > 0)
                    self->waitWritable(clientSide);
                // The direction that writes into this side may go on.
                self->pump(!clientSide);
            });
    }

    // One side ended its stream: the end is passed on, and the other direction gets the
    // policy's uplink-only or downlink-only time to finish.
    void ended(bool up)
    {
        (up ? upOpen_ : downOpen_) = false;
        Stream& target = into(up);
        if (target.canHalfClose())
            target.shutdownWrite();
        // When the client ends first, only the download is left and downlinkOnly applies; when the
        // target ends first, uplinkOnly does. Unlike the handshake and idle limits, 0 does not
        // switch this one off: the timer then fires at once.
        const auto limit = up ? engine_.config_.policy.downlinkOnly : engine_.config_.policy.uplinkOnly;
        if (up ? downOpen_ : upOpen_) {
            halfClosed_.expires_after(limit);
            halfClosed_.async_wait([self = shared_from_this()](std::error_code ec) {
                if (!ec)
                    self->close("closed", "");
            });
        }
        finishWhenDone();
    }

    void finishWhenDone()
    {
        // A plain HTTP exchange is done with its answer.
        const bool upDone = !upOpen_ || (mode_ == Mode::HttpPlain && uplinkLeft_ == 0);
        // Both queues must be empty, or the last bytes already read from one side would be lost
        // when the streams are closed.
        if (phase_ == Phase::Relaying && upDone && !downOpen_ && client_->pendingOutput() == 0 && remote_->pendingOutput() == 0)
            close("closed", "");
    }

    enum class Mode { Socks, HttpConnect, HttpPlain };

    Engine& engine_;
    const InboundConfig inbound_;
    const bool loopbackPeer_;
    const uint64_t id_;
    Phase phase_ = Phase::Handshake;
    Protocol protocol_ = Protocol::Unknown;
    Mode mode_ = Mode::Socks;
    int socksStep_ = 0;
    std::string in_; // the handshake so far
    std::string first_; // sent to the target first (request head, early client bytes)
    // At 0, pump() treats the upload as complete and discards whatever else the client sends.
    size_t uplinkLeft_ = 0; // plain HTTP: body bytes still to forward
    std::unique_ptr<Stream> client_;
    StreamPtr remote_;
    asio::posix::stream_descriptor clientWait_;
    asio::posix::stream_descriptor remoteWait_;
    asio::steady_timer deadline_; // the handshake
    asio::steady_timer idle_;
    asio::steady_timer halfClosed_;
    std::chrono::steady_clock::time_point lastActivity_;
    bool upOpen_ = true, downOpen_ = true;
    bool clientReadArmed_ = false, remoteReadArmed_ = false, clientWriteArmed_ = false, remoteWriteArmed_ = false;
    bool terminated_ = false;
    std::atomic<bool> dialCancel_ { false };
    std::string flowId_;
    std::string outboundTag_;
    int64_t up_ = 0, down_ = 0;
};

Engine::Engine(CoreConfig config, FlowLog& flows, const EngineLimits& limits)
    : config_(std::move(config))
    , flows_(flows)
    , limits_(limits)
{
}

// Returns null with error and code set on failure. Whatever was built by then is cleaned up by the
// destructor, so stop() has to cope with an engine that has no loop, pool or listeners yet.
std::unique_ptr<Engine> Engine::start(CoreConfig config, FlowLog& flows, const EngineLimits& limits, std::string& error, int& code)
{
    std::unique_ptr<Engine> e(new Engine(std::move(config), flows, limits));
    e->relayBuffer_.resize(kReadChunk);
    for (const auto& oc : e->config_.outbounds) {
        auto ob = makeOutbound(oc, error, code);
        if (!ob)
            return nullptr;
        e->counters_[oc.tag] = std::make_unique<TagCounters>();
        e->outbounds_[oc.tag] = std::move(ob);
    }
    // A second pass, because an outbound may go through one that is listed after it.
    for (const auto& oc : e->config_.outbounds)
        if (!oc.viaTag.empty())
            e->outbounds_[oc.tag]->setVia(e->outbounds_[oc.viaTag].get());
    // The first configured outbound takes the connections that no rule matches, so the list must
    // not be empty.
    e->defaultTag_ = e->config_.outbounds.front().tag;
    e->io_ = std::make_unique<asio::io_context>(1);
    e->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (const auto& in : e->config_.inbounds) {
        auto l = std::make_unique<Listener>(*e->io_);
        l->config = in;
        std::error_code ec;
        const auto address = asio::ip::make_address(in.listen, ec);
        if (ec) {
            error = "inbound " + in.tag + ": listen address \"" + in.listen + "\" is not an IP address";
            code = kBeginListenFailed;
            return nullptr;
        }
        const asio::ip::tcp::endpoint at(address, in.port);
        l->acceptor.open(at.protocol(), ec);
        if (!ec)
            l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            l->acceptor.bind(at, ec);
        if (!ec)
            l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            error = "inbound " + in.tag + ": listen " + in.listen + ":" + std::to_string(in.port) + ": " + ec.message();
            code = kBeginListenFailed;
            return nullptr; // the listeners opened so far close with the engine
        }
        // Asks the socket for its port, since a configured port of 0 lets the system choose.
        l->port = l->acceptor.local_endpoint(ec).port();
        e->listeners_.push_back(std::move(l));
    }
    try {
        e->dialPool_ = std::make_unique<asio::thread_pool>(std::max<size_t>(1, limits.dialWorkers));
        // The first accepts are queued before the loop thread exists, so nothing else touches the
        // listeners meanwhile.
        for (auto& l : e->listeners_)
            e->accept(*l);
        // Keeps run() from returning when there is nothing to wait for, for example without any
        // inbound.
        e->work_ = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(e->io_->get_executor());
        e->loopThread_ = std::thread([io = e->io_.get()] { io->run(); });
    } catch (const std::system_error& ex) {
        error = std::string("cannot start the engine's threads: ") + ex.what();
        code = kBeginListenFailed;
        e->stop();
        return nullptr;
    }
    return e;
}

Engine::~Engine()
{
    stop();
}

// May be called repeatedly; later calls return at once. The order matters: wake the dials, close
// listeners and sessions on the loop, join the pool, shut out onLoop callers, end the loop, and
// close the wake descriptor last because dials use it. It must not run on the loop thread, which
// would then have to join itself.
void Engine::stop()
{
    std::lock_guard g(stopLock_);
    if (stopped_)
        return;
    stopped_ = true;
    stopping_ = true;
    if (wakeFd_ >= 0) {
        // Every dial budget carries this same descriptor, so one write makes it readable for all
        // dials in progress.
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
    onLoop([this] {
        for (auto& l : listeners_) {
            std::error_code ec;
            l->acceptor.close(ec);
            l->backoff.cancel();
        }
        // Iterates over a copy, since terminate() erases each session from sessions_. The copy
        // also keeps them alive meanwhile.
        auto all = sessions_;
        for (auto& [id, s] : all)
            s->terminate();
    });
    // Dials in progress see the wake descriptor and give up; their results find their
    // sessions closed.
    if (dialPool_)
        dialPool_->join();
    {
        // The exclusive lock waits for onLoop callers that are still being served. After that
        // loopClosed_ turns new ones away; a job posted to a stopped loop would leave its caller
        // waiting.
        std::unique_lock users(loopUsers_);
        loopClosed_ = true;
    }
    work_.reset();
    if (loopThread_.joinable()) {
        // Posted rather than called directly, so that work queued earlier, such as the results of
        // the joined dials, is run before the loop ends.
        asio::post(*io_, [io = io_.get()] { io->stop(); });
        loopThread_.join();
    }
    if (io_) {
        // Whatever the loop had not run yet runs here, now that no thread serves it.
        io_->restart();
        // Works because of the restart() before it: a stopped context would return without running
        // anything. poll() does not wait for new events.
        io_->poll();
        // Covers the case where the loop thread never started and the job above that closes the
        // listeners was not run.
        for (auto& l : listeners_) {
            std::error_code ec;
            l->acceptor.close(ec);
        }
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

// Runs fn on the loop thread and returns when it is done, which is why fn may capture the caller's
// locals by reference. On the loop thread itself fn is called directly, since waiting there would
// block the thread that has to run it. False means that the loop is gone and fn was not run.
bool Engine::onLoop(const std::function<void()>& fn)
{
    if (loopThread_.joinable() && std::this_thread::get_id() == loopThread_.get_id()) {
        fn();
        return true;
    }
    // Held until fn has finished, so stop() cannot end the loop between the check and the wait.
    std::shared_lock users(loopUsers_);
    if (loopClosed_ || !loopThread_.joinable())
        return false;
    std::promise<void> done;
    asio::post(*io_, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
    return true;
}

// Keeps one accept pending per listener: each path through the handler starts the next one,
// directly or after the backoff, unless the engine is stopping.
void Engine::accept(Listener& l)
{
    l.acceptor.async_accept([this, &l](std::error_code ec, asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopping_)
            return;
        if (ec) {
            // Out of descriptors: wait a little and go on accepting; the listener stays up.
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space
                || ec == asio::error::no_memory) {
                if (!l.reportedExhaustion)
                    CoreRuntime::instance().log("[Engine] " + l.config.tag + ": accept failed (" + ec.message() + "); retrying");
                l.reportedExhaustion = true;
                l.backoff.expires_after(100ms);
                l.backoff.async_wait([this, &l](std::error_code waitEc) {
                    if (!waitEc && !stopping_)
                        accept(l);
                });
                return;
            }
            // Other errors concern a single connection attempt, so accepting goes on without a
            // pause.
            return accept(l);
        }
        l.reportedExhaustion = false;
        // The limit counts the sessions of all listeners together. A connection above it is closed
        // without any proxy answer.
        if (openConnections_.load() >= limits_.maxConnections) {
            CoreRuntime::instance().log(
                "[Engine] " + l.config.tag + ": connection refused, " + std::to_string(limits_.maxConnections) + " are open");
            socket.close(ec);
            return accept(l);
        }
        std::error_code peerEc;
        // If the peer's address cannot be read, the connection counts as not local and gets no
        // exemption from authentication.
        const bool loopbackPeer = socket.remote_endpoint(peerEc).address().is_loopback() && !peerEc;
        const uint64_t id = nextSession_++;
        // release() takes the descriptor out of the accepted socket, whose destructor would
        // otherwise close it under the session.
        auto session = std::make_shared<Session>(*this, l.config, socket.release(), loopbackPeer, id);
        sessions_[id] = session;
        ++openConnections_;
        session->start();
        accept(l);
    });
}

bool Engine::isOwnListener(const std::string& host, uint16_t port) const
{
    std::string ip, error;
    if (!resolveLoopback(host, ip, error))
        return false;
    // Compares with the bound port, so listeners with a configured port of 0 are recognised too. A
    // wildcard listener matches by port alone; the others need the same address text.
    for (const auto& l : listeners_)
        if (l->port == port && (l->config.listen == ip || l->config.listen == "0.0.0.0" || l->config.listen == "::"))
            return true;
    return false;
}

bool Engine::checkAccount(const InboundConfig& in, const std::string& user, const std::string& pass) const
{
    for (const auto& [u, p] : in.accounts)
        if (u == user && p == pass)
            return true;
    return false;
}

Outbound* Engine::outboundFor(const std::string& tag) const
{
    std::shared_lock table(tableLock_);
    // The returned pointer is used after the lock is gone; retired_ keeps it valid across swaps.
    // at() throws for an unknown tag, so the tags in rules must name existing outbounds.
    return outbounds_.at(tag).get();
}

RouteDecision Engine::route(const std::string& rawHost, uint16_t port, const std::string& network) const
{
    std::shared_lock table(tableLock_);
    const std::string host = lower(rawHost);
    std::string ip = isIpLiteral(host) ? host : std::string {};
    // The first matching rule wins, so their order in the configuration decides.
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
    // Rule index -1 marks a connection that went to the default outbound.
    RouteDecision out = d ? *d : RouteDecision { -1, defaultTag_, {} };
    std::lock_guard g(activeLock_);
    // The active choice replaces "p0" alone, after the rules have been applied. The rule index and
    // the fallback stay as they were picked.
    if (!activeTag_.empty() && out.tag == "p0")
        out.tag = activeTag_;
    return out;
}

bool Engine::setActiveOutbound(const std::string& tag)
{
    if (!hasOutbound(tag))
        return false;
    std::lock_guard g(activeLock_);
    // Choosing "p0" itself removes the override. Connections that are already open keep the
    // outbound they were given.
    activeTag_ = tag == "p0" ? std::string {} : tag;
    return true;
}

// A null tag selects all sessions that have a flow record. The count is 0 as well when the loop is
// no longer running.
int Engine::terminateSessions(const std::string* tag)
{
    int count = 0;
    onLoop([&] {
        // Collected first because terminate() erases from sessions_, which would break the
        // iteration.
        std::vector<std::shared_ptr<Session>> hit;
        for (auto& [id, s] : sessions_)
            if (s->hasFlow() && (!tag || s->outboundTag() == *tag))
                hit.push_back(s);
        for (auto& s : hit)
            s->terminate();
        count = static_cast<int>(hit.size());
    });
    return count;
}

bool Engine::hasOutbound(const std::string& tag) const
{
    std::shared_lock table(tableLock_);
    return outbounds_.count(tag) > 0;
}

// All or nothing: every outbound is built, and every tag checked, before the first one is
// exchanged, so a refusal leaves the table as it was. Returns how many connections were closed, or
// -1 with error set.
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
    // An outbound replaced by an equal one (its session label aside) displaces nothing: the
    // connections over it stay even when the request terminates displaced ones.
    auto dialsAlike = [](const OutboundConfig& a, const OutboundConfig& b) {
        auto essence = [](json d) {
            if (d.is_object()) {
                d.erase("t");
                d.erase("connection_session_id");
            }
            return d;
        };
        return a.kind == b.kind && a.viaTag == b.viaTag && essence(a.description) == essence(b.description);
    };
    std::vector<std::string> displaced;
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
            // Moved aside and not destroyed, because a dial worker may still be inside open() on
            // it.
            retired_.push_back(std::move(outbounds_[oc.tag]));
            outbounds_[oc.tag] = std::move(built[i]);
            for (auto& existing : config_.outbounds)
                if (existing.tag == oc.tag) {
                    // Has to be compared before the next assignment overwrites the old
                    // configuration.
                    if (!dialsAlike(existing, oc))
                        displaced.push_back(oc.tag);
                    existing = oc;
                }
        }
    }
    int64_t closed = 0;
    // Done after the table lock is released. terminateSessions waits for the loop thread, which
    // may itself be waiting for that lock in route(); holding it here would block both.
    if (terminateDisplaced)
        for (const auto& tag : displaced)
            closed += terminateSessions(&tag);
    CoreRuntime::instance().log("[Engine] swapped " + std::to_string(replacements.size()) + " outbound(s), closed " + std::to_string(closed)
        + " displaced connection(s)");
    return closed;
}

void Engine::replaceRouting(std::string domainStrategy, std::vector<RoutingRule> rules)
{
    // Strategy and rules change under one lock, so route() never sees the new rules with the old
    // strategy. Rule indexes in earlier flow records still refer to the list that was valid then.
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
    // start() creates an entry for each configured outbound, so tags without traffic are listed
    // with zeros.
    json perTag = json::object();
    for (const auto& [tag, c] : counters_)
        perTag[tag] = { { "upload_bytes", c->up.load() }, { "download_bytes", c->down.load() } };
    return perTag;
}

bool Engine::tagTraffic(const std::string& tag, int64_t& up, int64_t& down) const
{
    // Callers may use the long names: "proxy" reads the counters of "p0". For an unknown tag the
    // result is false and up and down are left alone.
    const std::string compact = tag == "proxy" ? "p0" : tag == "direct" ? "d0" : tag == "block" ? "x0" : tag;
    auto it = counters_.find(compact);
    if (it == counters_.end())
        return false;
    up = it->second->up.load();
    down = it->second->down.load();
    return true;
}

std::string Engine::outboundServer(const std::string& tag) const
{
    const std::string compact = tag == "proxy" ? "p0" : tag == "direct" ? "d0" : tag == "block" ? "x0" : tag;
    std::shared_lock table(tableLock_);
    auto it = outbounds_.find(compact);
    // An unknown tag and an outbound without a server both give an empty string.
    if (it == outbounds_.end() || it->second->serverHost().empty())
        return {};
    return it->second->serverHost() + ":" + std::to_string(it->second->serverPort());
}

std::vector<ListenerInfo> Engine::listeners() const
{
    std::vector<ListenerInfo> out;
    for (const auto& l : listeners_) {
        // Follows the choice in readRequest: a kind other than "b1" and "b2" takes either protocol
        // on the same port.
        const std::string proto = l->config.kind == "b1" ? "socks" : l->config.kind == "b2" ? "http" : "mixed";
        out.push_back({ l->config.tag, proto, l->config.listen, l->port });
    }
    return out;
}

} // namespace zyn
