#include "devservice/device_operations.h"

namespace devservice {

namespace {

constexpr const char* kQuery = "/api/v3/client/query";

struct DeviceBook {
    std::mutex mutex;
    std::map<std::string, std::map<std::string, Json>> byAccount; // account -> device id -> record
};

} // namespace

void DeviceOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    auto book = std::make_shared<DeviceBook>();
    registry.add("device.register",
        Operation { { kQuery }, true, sessions.guarded([book](OperationContext& ctx, const DevSession& s) {
                       std::string deviceId = ctx.params.value("device_id", "");
                       if (deviceId.empty() || deviceId != ctx.deviceId)
                           return OperationResult { 4003, "device id does not match the request", Json() };
                       std::lock_guard lock(book->mutex);
                       auto& devices = book->byAccount[s.accountId];
                       if (!devices.count(deviceId) && devices.size() >= static_cast<size_t>(kDeviceLimit))
                           return OperationResult { 3001, "设备数量已达上限", Json() };
                       Json record = { { "device_id", deviceId }, { "device_name", ctx.params.value("device_name", "") },
                           { "device_type", ctx.params.value("device_type", "") },
                           { "client_version", ctx.params.value("client_version", "") }, { "registered_at", ctx.state.now() },
                           { "last_seen_at", ctx.state.now() } };
                       devices[deviceId] = record;
                       return OperationResult { 0, "ok", Json { { "device", record }, { "device_limit", kDeviceLimit } } };
                   }) });
    registry.add("device.heartbeat",
        Operation {
            { kQuery }, true, sessions.guarded([book](OperationContext& ctx, const DevSession& s) {
                std::lock_guard lock(book->mutex);
                auto& devices = book->byAccount[s.accountId];
                auto it = devices.find(ctx.deviceId);
                if (it != devices.end())
                    it->second["last_seen_at"] = ctx.state.now();
                return OperationResult { 0, "ok", Json { { "registered", it != devices.end() }, { "next_heartbeat_seconds", 120 } } };
            }) });
    registry.add(
        "device.list", Operation { { kQuery }, true, sessions.guarded([book](OperationContext&, const DevSession& s) {
                                      std::lock_guard lock(book->mutex);
                                      Json list = Json::array();
                                      for (const auto& [id, record] : book->byAccount[s.accountId])
                                          list.push_back(record);
                                      return OperationResult { 0, "ok",
                                          Json { { "devices", list }, { "device_limit", kDeviceLimit }, { "total", list.size() } } };
                                  }) });
}

} // namespace devservice
