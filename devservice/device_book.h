#pragma once

// The account devices the double knows: who registered which device identifier, their
// limits, and the verdicts tests set (kicked, offline by the device limit). Caller holds the
// service state's mutex.

#include <cstdint>
#include <map>
#include <string>

#include "devservice/wire_format.h"

namespace devservice {

inline constexpr int kDeviceLimitCode = 3001;
inline constexpr int kDeviceKickedCode = 3002;
inline constexpr int kDeviceNotFoundCode = 3003;
inline constexpr int kDeviceOfflineByLimitCode = 3004;

struct DeviceRecord {
    std::string deviceId;
    std::string userId;
    std::string name;
    std::string type;
    std::string clientVersion;
    int64_t registeredAt = 0;
    int64_t lastActive = 0;
    bool kicked = false;
    bool offlineByLimit = false;
};

struct DeviceBook {
    static constexpr int64_t kDefaultLimit = 3;

    std::map<std::string, DeviceRecord> devices; // by device identifier
    std::map<std::string, int64_t> limits; // by user; 0 is unlimited
    int64_t heartbeatSeconds = 300;

    int64_t limitOf(const std::string& user) const;
    int64_t countOf(const std::string& user) const;
    Json toJson(const DeviceRecord& d, const std::string& currentDevice, int64_t now) const;
    Json allJson(int64_t now) const;
};

} // namespace devservice
