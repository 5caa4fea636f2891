#include "devservice/demo_data.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace devservice {

namespace {

std::string seededToken(std::mt19937_64& rng, size_t n)
{
    static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += alphabet[pick(rng)];
    return s;
}

void writeFile(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::trunc);
    out << text << '\n';
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

} // namespace

DemoData::DemoData(uint64_t seed, int ssPort, int trojanPort, std::string demoPassword)
    : password_(std::move(demoPassword))
{
    std::mt19937_64 rng(seed);
    userId_ = "u_" + seededToken(rng, 10);
    ss_ = { "node-ss-" + seededToken(rng, 6), "Loopback Shadowsocks", "shadowsocks", ssPort, seededToken(rng, 24),
        "chacha20-ietf-poly1305" };
    trojan_ = { "node-trojan-" + seededToken(rng, 6), "Loopback Trojan", "trojan", trojanPort, seededToken(rng, 24), "" };
}

std::optional<DemoData> DemoData::load(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json j = parseBoundedJson(text);
    try {
        DemoData d;
        const Json& a = j.at("account");
        d.userId_ = a.at("user_id").get<std::string>();
        d.email_ = a.at("email").get<std::string>();
        d.password_ = a.at("password").get<std::string>();
        for (const Json& n : j.at("nodes")) {
            DemoNode node { n.at("id"), n.at("name"), n.at("type"), n.at("port"), n.at("password"), n.value("method", "") };
            if (node.port < 1 || node.port > 65535)
                return std::nullopt;
            if (node.type == "shadowsocks")
                d.ss_ = node;
            else if (node.type == "trojan")
                d.trojan_ = node;
        }
        if (d.ss_.port == 0 || d.trojan_.port == 0)
            return std::nullopt;
        return d;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json DemoData::toJson() const
{
    auto node = [](const DemoNode& n) {
        Json j = { { "id", n.id }, { "name", n.name }, { "type", n.type }, { "server", "127.0.0.1" }, { "port", n.port },
            { "password", n.password } };
        if (n.type == "shadowsocks")
            j["method"] = n.method;
        if (n.type == "trojan")
            j["sni"] = "localhost";
        return j;
    };
    return Json { { "account", { { "user_id", userId_ }, { "email", email_ }, { "password", password_ } } },
        { "nodes", Json::array({ node(ss_), node(trojan_) }) } };
}

void DemoData::writeServerConfigs(
    const std::filesystem::path& dir, const std::filesystem::path& certFile, const std::filesystem::path& keyFile) const
{
    // Both bind their port beside devservice's reservation of it (PortReservation).
    Json ss = { { "server", "127.0.0.1" }, { "server_port", ss_.port }, { "password", ss_.password }, { "method", ss_.method },
        { "timeout", 60 }, { "mode", "tcp_and_udp" }, { "reuse_port", true } };
    writeFile(dir / "ss-server.json", ss.dump(2));
    Json trojan = { { "run_type", "server" }, { "local_addr", "127.0.0.1" }, { "local_port", trojan_.port },
        // Connections that do not authenticate fall through to nowhere useful.
        { "remote_addr", "127.0.0.1" }, { "remote_port", 9 }, { "password", Json::array({ trojan_.password }) }, { "log_level", 1 },
        { "ssl",
            { { "cert", certFile.string() }, { "key", keyFile.string() }, { "sni", "localhost" },
                { "alpn", Json::array({ "http/1.1" }) } } },
        { "tcp", { { "no_delay", true }, { "keep_alive", true }, { "reuse_port", true } } } };
    writeFile(dir / "trojan.json", trojan.dump(2));
    writeFile(dir / "demo.json", toJson().dump(2));
    std::filesystem::permissions(dir / "demo.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

} // namespace devservice
