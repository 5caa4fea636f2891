#pragma once

// The seeded demo account and the demo nodes (shadowsocks and trojan on loopback), with the
// server configurations that Debian's ss-server and trojan run them from.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "devservice/wire_format.h"

namespace devservice {

struct DemoNode {
    std::string id;
    std::string name;
    std::string type; // "shadowsocks" or "trojan"
    int port = 0;
    std::string password;
    std::string method; // shadowsocks cipher
};

class DemoData {
public:
    // The same seed gives the same account and node secrets.
    DemoData(uint64_t seed, int shadowsocksPort, int trojanPort, std::string demoPassword);

    // Reads what toJson() wrote; empty when the file is missing or not of that form.
    static std::optional<DemoData> load(const std::filesystem::path& file);

    Json toJson() const;
    // Writes ss-server.json, trojan.json and demo.json into the directory.
    void writeServerConfigs(
        const std::filesystem::path& dir, const std::filesystem::path& certFile, const std::filesystem::path& keyFile) const;

    const DemoNode& shadowsocks() const { return ss_; }
    const DemoNode& trojan() const { return trojan_; }
    // A second shadowsocks node of the shadowsocks node's entry pool, served on this port with
    // its method and password (0: none).
    int poolSiblingPort() const { return poolSiblingPort_; }
    void setPoolSiblingPort(int port) { poolSiblingPort_ = port; }

private:
    DemoData() = default;
    std::string email_ = "demo@velmora.test";
    std::string password_;
    std::string userId_;
    DemoNode ss_;
    DemoNode trojan_;
    int poolSiblingPort_ = 0;
};

} // namespace devservice
