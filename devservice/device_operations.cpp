/*
 * Carries a device through its life under a signed-in account: registration, heartbeats, paged
 * listing and removal. Parameters are checked first, then the service state's mutex is held to the
 * end of the handler, so that a check and the change resting on it form one step. A device has to
 * register before its heartbeats are accepted. Registering again clears both verdicts, and
 * removing a device frees a slot for the account.
 */
#include "devservice/device_operations.h"
#include "devservice/operation_helpers.h"

#include "devservice/device_book.h"

#include <mutex>

namespace devservice {

namespace {

constexpr int kDeviceMismatchCode = 4003;
constexpr int kNoSuchDeviceCode = 4004;
constexpr int64_t kPageSizeLimit = 1000;

OperationResult registerDevice(OperationContext& ctx, const DevSession& session)
{
    const std::string id = textParam(ctx.params, "device_id");
    const std::string& user = session.accountId;
    if (id.empty() || id.size() > 128)
        return refuse(kBadParamsCode, "device_id is required");
    // A client can register only the device its own request speaks for, not another identifier
    // named in the parameters.
    if (id != ctx.deviceId)
        return refuse(kDeviceMismatchCode, "device id does not match the request");
    std::lock_guard lock(ctx.state.mutex());
    DeviceBook& book = ctx.state.devices;
    const int64_t now = ctx.state.now();
    auto it = book.devices.find(id);
    // A record held by another account does not count as known, so taking it over needs a free
    // slot like a new device.
    const bool known = it != book.devices.end() && it->second.userId == user;
    const int64_t limit = book.limitOf(user);
    // With a limit of 3 and three records, a fourth identifier is refused while any of the three
    // may register again. A limit of 0 skips the check.
    if (!known && limit > 0 && book.countOf(user) >= limit)
        return refuse(kDeviceLimitCode, "设备数量已达上限");
    // Creates the record or reuses the existing one. An identifier held by another account moves
    // to this user, because the key is the device alone.
    DeviceRecord& d = book.devices[id];
    d.deviceId = id;
    d.userId = user;
    d.name = textParam(ctx.params, "device_name");
    d.type = textParam(ctx.params, "device_type");
    d.clientVersion = textParam(ctx.params, "client_version");
    d.registeredAt = now;
    d.lastActive = now;
    d.kicked = false;
    d.offlineByLimit = false;
    OperationResult r;
    // Counted after the insert, so the figure includes this device.
    r.data = { { "device_id", id }, { "registered_at", now }, { "max_devices", limit }, { "current_devices", book.countOf(user) } };
    return r;
}

OperationResult heartbeat(OperationContext& ctx, const DevSession& session)
{
    std::lock_guard lock(ctx.state.mutex());
    auto it = ctx.state.devices.devices.find(ctx.deviceId);
    // An unknown device and one owned by another account get the same answer.
    if (it == ctx.state.devices.devices.end() || it->second.userId != session.accountId)
        return refuse(kDeviceNotFoundCode, "设备不存在");
    DeviceRecord& d = it->second;
    // Kicked is tested first, so a device with both verdicts reports kicked. Either refusal leaves
    // lastActive as it was.
    if (d.kicked)
        return refuse(kDeviceKickedCode, "设备已在其他地方登录");
    if (d.offlineByLimit)
        return refuse(kDeviceOfflineByLimitCode, "设备数量超出限制，已下线");
    d.lastActive = ctx.state.now();
    OperationResult r;
    r.data = { { "is_valid", true }, { "next_heartbeat", ctx.state.devices.heartbeatSeconds } };
    return r;
}

OperationResult listDevices(OperationContext& ctx, const DevSession& session)
{
    // Read as raw JSON so that a value of the wrong type reaches the check below and is refused
    // with a code.
    auto page = ctx.params.value("page", Json(1));
    auto size = ctx.params.value("page_size", Json(20));
    if (!page.is_number_integer() || !size.is_number_integer() || page.get<int64_t>() < 1 || size.get<int64_t>() < 1)
        return refuse(kBadParamsCode, "page and page_size must be positive integers");
    // The capped size also drives the offset: asking for 5000 behaves in full as asking for 1000.
    const int64_t pageSize = std::min(size.get<int64_t>(), kPageSizeLimit);
    std::lock_guard lock(ctx.state.mutex());
    const DeviceBook& book = ctx.state.devices;
    Json devices = Json::array();
    int64_t count = 0;
    // Page 2 with size 20 starts at index 20 and covers 20 to 39, counted over this account's
    // devices only.
    const int64_t first = (page.get<int64_t>() - 1) * pageSize;
    for (const auto& [id, d] : book.devices) {
        if (d.userId != session.accountId)
            continue;
        if (count >= first && count < first + pageSize)
            devices.push_back(book.toJson(d, ctx.deviceId, ctx.state.now()));
        // Counting continues past the page, so current_devices is the account's total and a page
        // beyond the end is simply empty.
        ++count;
    }
    const int64_t limit = book.limitOf(session.accountId);
    OperationResult r;
    r.data = { { "max_devices", limit }, { "current_devices", count }, { "unlimited", limit == 0 }, { "devices", devices } };
    return r;
}

OperationResult removeDevice(OperationContext& ctx, const DevSession& session)
{
    const std::string target = textParam(ctx.params, "target_device_id");
    if (target.empty())
        return refuse(kBadParamsCode, "target_device_id is required");
    std::lock_guard lock(ctx.state.mutex());
    DeviceBook& book = ctx.state.devices;
    auto it = book.devices.find(target);
    if (it == book.devices.end() || it->second.userId != session.accountId)
        return refuse(kNoSuchDeviceCode, "设备不存在");
    // Refers to the session's string, not the record's, so it stays valid after the erase below.
    const std::string& user = session.accountId;
    book.devices.erase(it);
    // A free slot brings back the devices the limit had taken offline.
    for (auto& [id, d] : book.devices)
        if (d.userId == user)
            d.offlineByLimit = false;
    OperationResult r;
    r.data = { { "removed", target } };
    return r;
}

} // namespace

void DeviceOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    // guarded adapts these two-argument handlers to the registry and supplies the session they
    // read the account from.
    registry.add("device.register", Operation { { kQuery }, true, sessions.guarded(registerDevice) });
    registry.add("device.heartbeat", Operation { { kQuery }, true, sessions.guarded(heartbeat) });
    registry.add("device.list", Operation { { kQuery }, true, sessions.guarded(listDevices) });
    registry.add("device.remove", Operation { { kQuery }, true, sessions.guarded(removeDevice) });
}

} // namespace devservice
