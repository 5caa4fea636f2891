/*
 * Turns outbound descriptions into objects that open streams to a target directly, through a
 * shadowsocks or trojan server, or not at all. makeOutbound checks the description and picks the
 * class; afterwards open connects to the server through dialServer and adds the protocol's own
 * layers on top. Since each connection starts in dialServer, chaining one outbound through another
 * works for the different protocols without code of their own. Failures come back as a null stream
 * or outbound with the reason in error.
 */
#include "outbound.h"
#include "text_util.h"

#include <algorithm>
#include <openssl/evp.h>
#include <optional>

namespace zyn {

using nlohmann::json;

StreamPtr Outbound::dialServer(const std::string& host, uint16_t port, const DialBudget& budget, std::string& error)
{
    // With a via set, the other outbound opens the connection and this one's protocol runs inside
    // the resulting stream. The pointer is not owned, so the via outbound must outlive the calls
    // made here.
    if (via_)
        return via_->open(host, port, budget, error);
    int fd = connectTcp(host, port, budget, error);
    if (fd < 0)
        return nullptr;
    return std::make_unique<TcpStream>(fd);
}

bool Outbound::handshakeOnly(const DialBudget& budget, std::string& error)
{
    // Direct and block outbounds report an empty server host, so they stop here with a message
    // instead of dialling an empty name.
    if (serverHost().empty()) {
        error = "outbound " + tag_ + " has no server to reach";
        return false;
    }
    // The stream is a temporary that is destroyed before the method returns; only whether it could
    // be opened is kept. Shadowsocks uses this version, so its check covers the connection but not
    // the password or cipher.
    return dialServer(serverHost(), serverPort(), budget, error) != nullptr;
}

namespace {

class DirectOutbound : public Outbound {
public:
    explicit DirectOutbound(std::string tag)
        : Outbound(std::move(tag), "b3")
    {
    }
    StreamPtr open(const std::string& host, uint16_t port, const DialBudget& budget, std::string& error) override
    {
        // For a direct outbound the target itself takes the place of the server, so a via set on
        // it is still honoured.
        return dialServer(host, port, budget, error);
    }
};

class BlockOutbound : public Outbound {
public:
    explicit BlockOutbound(std::string tag)
        : Outbound(std::move(tag), "b4")
    {
    }
    bool blocks() const override { return true; }
    StreamPtr open(const std::string&, uint16_t, const DialBudget&, std::string& error) override
    {
        error = "blocked by outbound " + tag_;
        return nullptr;
    }
};

struct ServerEntry {
    std::string host;
    uint16_t port = 0;
    std::string password;
    std::string method;
};

// Reads the server that a3 and a4 descriptions share. Only the first entry of "sv" is used;
// further entries are ignored. On failure, out may already be partly filled and should be
// discarded. An empty password or cipher is not an error here, since makeOutbound checks those
// itself.
bool readServer(const json& desc, const std::string& what, ServerEntry& out, std::string& error)
{
    const json s = desc.contains("s") ? desc["s"] : json::object();
    if (!s.is_object() || !s.contains("sv") || !s["sv"].is_array() || s["sv"].empty() || !s["sv"][0].is_object()) {
        error = what + ": settings need a server list \"sv\"";
        return false;
    }
    const json& sv = s["sv"][0];
    out.host = text(sv, "a");
    if (out.host.empty()) {
        error = what + ": server address \"a\" missing";
        return false;
    }
    // The type is tested before the value is read, so a port written as "443" or 443.0 is refused.
    // The range is tested on a long long, because narrowing first would turn 65979 into 443 and
    // let it pass.
    if (!sv.contains("p") || !sv["p"].is_number_integer() || sv["p"].get<long long>() < 1 || sv["p"].get<long long>() > 65535) {
        error = what + ": server port \"p\" must be an integer from 1 to 65535";
        return false;
    }
    out.port = static_cast<uint16_t>(sv["p"].get<int>());
    out.password = text(sv, "pw");
    out.method = text(sv, "m");
    // The cipher in the server entry wins; the one beside the list is the fallback.
    if (out.method.empty())
        out.method = text(s, "m");
    return true;
}

class ShadowsocksOutbound : public Outbound {
public:
    ShadowsocksOutbound(std::string tag, ServerEntry server, const AeadCipherInfo& cipher)
        : Outbound(std::move(tag), "a4")
        , server_(std::move(server))
        , cipher_(cipher)
    {
    }
    std::string serverHost() const override { return server_.host; }
    uint16_t serverPort() const override { return server_.port; }
    StreamPtr open(const std::string& host, uint16_t port, const DialBudget& budget, std::string& error) override
    {
        auto inner = dialServer(server_.host, server_.port, budget, error);
        if (!inner)
            return nullptr;
        // The stream takes ownership of the connection and receives the same budget, so dialling
        // and the shadowsocks setup share one allowance of time.
        return ShadowsocksStream::open(std::move(inner), cipher_, server_.password, host, port, budget, error);
    }

private:
    ServerEntry server_;
    // Held by reference, so the cipher description must live at least as long as the outbound.
    const AeadCipherInfo& cipher_;
};

class TrojanOutbound : public Outbound {
public:
    // Without TLS options the request goes over plain TCP, as a description without "sc":
    // "tls" asks.
    TrojanOutbound(std::string tag, ServerEntry server, std::optional<TlsClientOptions> tls)
        : Outbound(std::move(tag), "a3")
        , server_(std::move(server))
        , tls_(std::move(tls))
    {
        // The request carries the SHA-224 of the password as hex text: 28 bytes become 56
        // characters. It is worked out once here, since it is the same for each connection. The
        // password is read from server_ because the parameter has already been moved from.
        uint8_t digest[28];
        EVP_Digest(server_.password.data(), server_.password.size(), digest, nullptr, EVP_sha224(), nullptr);
        static const char* hex = "0123456789abcdef";
        for (uint8_t b : digest) {
            passwordHash_.push_back(hex[b >> 4]);
            passwordHash_.push_back(hex[b & 15]);
        }
    }
    std::string serverHost() const override { return server_.host; }
    uint16_t serverPort() const override { return server_.port; }

    StreamPtr open(const std::string& host, uint16_t port, const DialBudget& budget, std::string& error) override
    {
        auto stream = connectServer(budget, error);
        if (!stream)
            return nullptr;
        // The header is the 56 hex characters, a line break, the command byte, the target address
        // and another line break, which is 61 bytes plus the address. It is written in one call,
        // before the caller can send data of its own.
        std::string head = passwordHash_ + "\r\n";
        head.push_back('\x01'); // CONNECT
        auto addr = encodeSocksAddress(host, port);
        head.append(addr.begin(), addr.end());
        head += "\r\n";
        if (!stream->writeAllWithin(head, budget, error)) {
            error = "trojan: cannot send the request header: " + error;
            return nullptr;
        }
        // No reply is read, so a stream returned here shows that the header was sent, not that the
        // server accepted the password or reached the target. The caller learns that from the
        // first data that comes back.
        return stream;
    }

    // Includes TLS where it is configured, but stops before the request header, so the password is
    // not tried.
    bool handshakeOnly(const DialBudget& budget, std::string& error) override { return connectServer(budget, error) != nullptr; }

private:
    StreamPtr connectServer(const DialBudget& budget, std::string& error)
    {
        auto inner = dialServer(server_.host, server_.port, budget, error);
        // Covers two cases: a failed dial passes its null on with error already set, and without
        // TLS options the plain connection is the result.
        if (!inner || !tls_)
            return inner;
        auto tls = TlsStream::connect(std::move(inner), *tls_, budget, error);
        if (!tls)
            error = "trojan " + server_.host + ":" + std::to_string(server_.port) + ": " + error;
        return tls;
    }

    ServerEntry server_;
    std::optional<TlsClientOptions> tls_;
    std::string passwordHash_;
};

} // namespace

// The development core has no umbrine wire format of its own: it carries an umbrine node with
// the trojan framing (password header, then the stream), over TLS unless "sc" says "none", so
// that nodes of this kind connect and switch here.
static std::unique_ptr<Outbound> makeUmbrineOutbound(const OutboundConfig& config, const std::string& what, std::string& error, int& code)
{
    const json s = config.description.contains("s") ? config.description["s"] : json::object();
    const json ss = config.description.contains("ss") ? config.description["ss"] : json::object();
    if (!s.is_object() || !ss.is_object()) {
        error = what + ": settings \"s\" and stream settings \"ss\" must be objects";
        return nullptr;
    }
    ServerEntry server;
    server.host = text(s, "address");
    server.password = text(s, "password");
    if (server.host.empty() || server.password.empty() || !s.contains("port") || !s["port"].is_number_integer()
        || s["port"].get<long long>() < 1 || s["port"].get<long long>() > 65535) {
        error = what + ": umbrine settings need \"address\", \"port\" and \"password\"";
        return nullptr;
    }
    server.port = static_cast<uint16_t>(s["port"].get<int>());
    const std::string security = text(ss, "sc");
    // The two accepted values are spelled out. An empty "sc" falls through to the refusal below,
    // unlike for a3, where it means plain TCP.
    if (security == "none")
        return std::make_unique<TrojanOutbound>(config.tag, server, std::nullopt);
    if (security != "tls") {
        error = what + ": umbrine security \"" + security + "\" is not supported by the development core (tls or none)";
        // Replaces the bad-configuration code that makeOutbound set beforehand, so the caller can
        // tell an unsupported option from a malformed description.
        code = kBeginUnsupportedOutbound;
        return nullptr;
    }
    TlsClientOptions tls;
    const json ts = ss.contains("ts") && ss["ts"].is_object() ? ss["ts"] : json::object();
    // The TLS name is taken from the first of three places that is not empty: "serverName" in the
    // settings, "sn" in the TLS block, then the server address.
    tls.serverName = text(s, "serverName");
    if (tls.serverName.empty())
        tls.serverName = text(ts, "sn");
    if (tls.serverName.empty())
        tls.serverName = server.host;
    // Only a JSON true switches this on; 1 or "true" compares unequal and leaves it off.
    tls.allowInsecure = ts.contains("ais") && ts["ais"] == true;
    return std::make_unique<TrojanOutbound>(config.tag, server, std::move(tls));
}

std::unique_ptr<Outbound> makeOutbound(const OutboundConfig& config, std::string& error, int& code)
{
    const std::string what = config.kind + " outbound " + config.tag;
    // Set before the first check, so the failures below need to touch it only when the cause is an
    // unsupported option. It holds this value after success too, so it means something only when
    // nullptr is returned.
    code = kBeginBadConfig;
    // These kinds, and umbrine with its own layout, are handled before readServer, which would
    // refuse them for lacking an "sv" list.
    if (config.kind == "b3")
        return std::make_unique<DirectOutbound>(config.tag);
    if (config.kind == "b4")
        return std::make_unique<BlockOutbound>(config.tag);
    if (config.kind == "umbrine")
        return makeUmbrineOutbound(config, what, error, code);
    ServerEntry server;
    if (!readServer(config.description, what, server, error))
        return nullptr;
    const json ss = config.description.contains("ss") ? config.description["ss"] : json::object();
    if (!ss.is_object()) {
        error = what + ": stream settings \"ss\" must be an object";
        return nullptr;
    }
    const std::string network = text(ss, "n");
    const std::string security = text(ss, "sc");
    // Applies to both a3 and a4, as neither can work without a password.
    if (server.password.empty()) {
        error = what + ": password \"pw\" is empty";
        return nullptr;
    }
    if (config.kind == "a4") {
        // A shadowsocks node carries its own encryption over plain TCP; transports and TLS
        // settings it cannot honour are refused rather than ignored.
        for (const char* block : { "ws", "gr", "ht", "xhttpSettings", "tc", "ts", "rs" })
            if (ss.contains(block)) {
                error = what + ": stream setting \"" + block + "\" is not supported for shadowsocks by the development core";
                code = kBeginUnsupportedOutbound;
                return nullptr;
            }
        // An empty value counts as the plain default. With "n" set to "ws" the message reads
        // "shadowsocks over ws".
        if ((!network.empty() && network != "tcp") || (!security.empty() && security != "none")) {
            error = what + ": shadowsocks over " + (network.empty() ? "tcp" : network) + " with security \"" + security
                + "\" is not supported by the development core (plain tcp only)";
            code = kBeginUnsupportedOutbound;
            return nullptr;
        }
        if (server.method.empty()) {
            error = what + ": cipher \"m\" missing";
            return nullptr;
        }
        const AeadCipherInfo* cipher = findAeadCipher(server.method);
        if (!cipher) {
            error = what + ": cipher \"" + server.method + "\" is not supported (aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305)";
            code = kBeginUnsupportedOutbound;
            return nullptr;
        }
        return std::make_unique<ShadowsocksOutbound>(config.tag, server, *cipher);
    }
    // a3 trojan
    if (!network.empty() && network != "tcp") {
        error = what + ": transport \"" + network + "\" is not supported by the development core (tcp only)";
        code = kBeginUnsupportedOutbound;
        return nullptr;
    }
    if (!security.empty() && security != "tls" && security != "none") {
        error = what + ": security \"" + security + "\" is not supported by the development core (tls or none)";
        code = kBeginUnsupportedOutbound;
        return nullptr;
    }
    // TLS only where the description's security settings ask for it.
    if (security != "tls")
        return std::make_unique<TrojanOutbound>(config.tag, server, std::nullopt);
    TlsClientOptions tls;
    const json ts = ss.is_object() && ss.contains("ts") ? ss["ts"] : json::object();
    // A missing "sn" and an empty one both end up as the server address.
    tls.serverName = ts.is_object() && ts.contains("sn") ? text(ts, "sn") : server.host;
    if (tls.serverName.empty())
        tls.serverName = server.host;
    tls.allowInsecure = ts.is_object() && ts.contains("ais") && ts["ais"] == true;
    // Entries that are not strings are skipped, and the rest keep their order.
    if (ts.is_object() && ts.contains("al") && ts["al"].is_array())
        for (const auto& p : ts["al"])
            if (p.is_string())
                tls.alpn.push_back(p.get<std::string>());
    return std::make_unique<TrojanOutbound>(config.tag, server, std::move(tls));
}

} // namespace zyn
