#pragma once

// What the root shell loads for the Invite and Announcements tabs before they are opened, so
// they usually open without waiting: the invite figures (kept only for the session that asked)
// and the notices. Failures propagate to the caller, which prints them.
//
// Threads: main thread.

#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <functional>

class NoticeStore;
class SessionCache;

namespace PageDataPreloads {

using Query = std::function<QCoro::Task<Json>(QString op, Json params)>;

QCoro::Task<void> inviteInfo(Query query, SessionCache* cache);
QCoro::Task<void> notices(NoticeStore* store, SessionCache* cache);

// Over the process's query client, notice store and session cache.
QCoro::Task<void> inviteInfo();
QCoro::Task<void> notices();

} // namespace PageDataPreloads
