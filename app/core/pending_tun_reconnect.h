#pragma once

// The one-shot record that asks the shell to reconnect a TUN session after a restart
// ("kiln_core_pending_tun_reconnect_v1", a JSON object text). Nothing here writes it; it
// is only taken: read, checked for age and tenant, and removed.
//
// Threads: main thread.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class PreferencesStore;

namespace PendingTunReconnect {

inline constexpr char kPreferenceKey[] = "kiln_core_pending_tun_reconnect_v1";

// The record, or none (stale, for another tenant, unreadable, or not wanted any more).
// The preference is removed unless it was absent or stillWanted() turned false.
Future<std::optional<Json>> take(
    std::shared_ptr<PreferencesStore> store, QString airportId, qint64 nowMs, std::function<bool()> stillWanted);

} // namespace PendingTunReconnect
