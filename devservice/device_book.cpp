/*
 * Answers questions over an in-memory map of device records: a user's limit, how many records the
 * user holds, and how a record looks as JSON. toJson builds the view a signed-in caller sees, and
 * allJson extends it with the owner and both verdict flags.
 */
#include "devservice/device_book.h"

namespace devservice {

namespace {

// A device counts as online when it was heard from within two heartbeat periods.
bool onlineAt(const DeviceRecord& d, int64_t now, int64_t period)
{
    // The bound is inclusive: with a 300 second period, silence of 600 seconds is still online and
    // 601 is not. Either verdict forces offline at once, however recent the last contact.
    return !d.kicked && !d.offlineByLimit && now - d.lastActive <= 2 * period;
}

} // namespace

int64_t DeviceBook::limitOf(const std::string& user) const
{
    auto it = limits.find(user);
    // A stored 0 must come back as 0 (unlimited), so only a missing entry falls back to the
    // default.
    return it == limits.end() ? kDefaultLimit : it->second;
}

int64_t DeviceBook::countOf(const std::string& user) const
{
    int64_t n = 0;
    // Kicked and limited devices count too, so they keep occupying a slot until their record is
    // erased.
    for (const auto& [id, d] : devices)
        n += d.userId == user ? 1 : 0;
    return n;
}

Json DeviceBook::toJson(const DeviceRecord& d, const std::string& currentDevice, int64_t now) const
{
    Json j = { { "device_id", d.deviceId }, { "device_name", d.name }, { "device_type", d.type }, { "last_active", d.lastActive },
        { "is_current", d.deviceId == currentDevice }, { "is_online", onlineAt(d, now, heartbeatSeconds) } };
    if (!d.clientVersion.empty())
        j["client_version"] = d.clientVersion;
    return j;
}

Json DeviceBook::allJson(int64_t now) const
{
    Json a = Json::array();
    for (const auto& [id, d] : devices) {
        // There is no current device here, so is_current is false for any record with a non-empty
        // identifier.
        Json j = toJson(d, "", now);
        j["user_id"] = d.userId;
        j["kicked"] = d.kicked;
        j["offline_by_limit"] = d.offlineByLimit;
        a.push_back(j);
    }
    return a;
}

} // namespace devservice
