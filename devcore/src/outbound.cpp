#include "outbound.h"

#include <algorithm>
#include <openssl/evp.h>

namespace zyn {

using nlohmann::json;

StreamPtr Outbound::dialServer(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, std::string& error)
{
    if (via_)
        return via_->open(host, port, timeout, error);
    int fd = connectTcp(host, port, timeout, error);
    if (fd < 0)
        return nullptr;
    return std::make_unique<TcpStream>(fd);
}

bool Outbound::handshakeOnly(std::chrono::milliseconds timeout, std::string& error)
{
    if (serverHost().empty()) {
        error = "outbound " + tag_ + " has no server to reach";
        return false;
    }
    return dialServer(serverHost(), serverPort(), timeout, error) != nullptr;
}

namespace {

std::string text(const json& obj, const char* key)
{
    if (!obj.is_object())
        return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string {};
}

class DirectOutbound : public Outbound {
public:
    explicit DirectOutbound(std::string tag)
        : Outbound(std::move(tag), "b3")
    {
    }
    StreamPtr open(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, std::string& error) override
    {
        return dialServer(host, port, timeout, error);
    }
};

class BlockOutbound : public Outbound {
public:
    explicit BlockOutbound(std::string tag)
        : Outbound(std::move(tag), "b4")
    {
    }
    bool blocks() const override { return true; }
    StreamPtr open(const std::string&, uint16_t, std::chrono::milliseconds, std::string& error) override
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
    if (!sv.contains("p") || !sv["p"].is_number_integer() || sv["p"].get<long long>() < 1 || sv["p"].get<long long>() > 65535) {
        error = what + ": server port \"p\" must be an integer from 1 to 65535";
        return false;
    }
    out.port = static_cast<uint16_t>(sv["p"].get<int>());
    out.password = text(sv, "pw");
    out.method = text(sv, "m");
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
    StreamPtr open(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, std::string& error) override
    {
        auto inner = dialServer(server_.host, server_.port, timeout, error);
        if (!inner)
            return nullptr;
        return ShadowsocksStream::open(std::move(inner), cipher_, server_.password, host, port, error);
    }

private:
    ServerEntry server_;
    const AeadCipherInfo& cipher_;
};

class TrojanOutbound : public Outbound {
public:
    TrojanOutbound(std::string tag, ServerEntry server, TlsClientOptions tls)
        : Outbound(std::move(tag), "a3")
        , server_(std::move(server))
        , tls_(std::move(tls))
    {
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

    StreamPtr open(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, std::string& error) override
    {
        auto tls = connectTls(timeout, error);
        if (!tls)
            return nullptr;
        std::string head = passwordHash_ + "\r\n";
        head.push_back('\x01'); // CONNECT
        auto addr = encodeSocksAddress(host, port);
        head.append(addr.begin(), addr.end());
        head += "\r\n";
        if (!tls->writeAll(head)) {
            error = "trojan: cannot send the request header";
            return nullptr;
        }
        return tls;
    }

    bool handshakeOnly(std::chrono::milliseconds timeout, std::string& error) override { return connectTls(timeout, error) != nullptr; }

private:
    std::unique_ptr<TlsStream> connectTls(std::chrono::milliseconds timeout, std::string& error)
    {
        const auto t0 = std::chrono::steady_clock::now();
        auto inner = dialServer(server_.host, server_.port, timeout, error);
        if (!inner)
            return nullptr;
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        auto tls = TlsStream::connect(std::move(inner), tls_, std::max(std::chrono::milliseconds(1), timeout - spent), error);
        if (!tls)
            error = "trojan " + server_.host + ":" + std::to_string(server_.port) + ": " + error;
        return tls;
    }

    ServerEntry server_;
    TlsClientOptions tls_;
    std::string passwordHash_;
};

} // namespace

std::unique_ptr<Outbound> makeOutbound(const OutboundConfig& config, std::string& error, int& code)
{
    const std::string what = config.kind + " outbound " + config.tag;
    code = kBeginBadConfig;
    if (config.kind == "b3")
        return std::make_unique<DirectOutbound>(config.tag);
    if (config.kind == "b4")
        return std::make_unique<BlockOutbound>(config.tag);
    ServerEntry server;
    if (!readServer(config.description, what, server, error))
        return nullptr;
    const json ss = config.description.contains("ss") ? config.description["ss"] : json::object();
    const std::string network = text(ss, "n");
    if (config.kind == "a4") {
        if (server.method.empty())
            server.method = "aes-128-gcm";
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
    const std::string security = text(ss, "sc");
    if (!security.empty() && security != "tls") {
        error = what + ": security \"" + security + "\" is not supported by the development core (tls only)";
        code = kBeginUnsupportedOutbound;
        return nullptr;
    }
    TlsClientOptions tls;
    const json ts = ss.is_object() && ss.contains("ts") ? ss["ts"] : json::object();
    tls.serverName = ts.is_object() && ts.contains("sn") ? text(ts, "sn") : server.host;
    if (tls.serverName.empty())
        tls.serverName = server.host;
    tls.allowInsecure = ts.is_object() && ts.contains("ais") && ts["ais"] == true;
    if (ts.is_object() && ts.contains("al") && ts["al"].is_array())
        for (const auto& p : ts["al"])
            if (p.is_string())
                tls.alpn.push_back(p.get<std::string>());
    return std::make_unique<TrojanOutbound>(config.tag, server, tls);
}

} // namespace zyn
