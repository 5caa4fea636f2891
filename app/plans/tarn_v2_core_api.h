#pragma once

// The query operations of the account's subscription and plans, over one API facade of its
// own: the subscription record from "user.info" and "user.sub", the user record, the plan
// list, the service's capability map and one entitlement-watch poll. Main thread.

#include "app/api/tarn_v2_api.h"
#include "app/auth/user_info.h"
#include "app/plans/account_subscription.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <memory>

class SessionCacheAccess;

class TarnV2CoreApi {
public:
    struct Dependencies {
        // The facade whose "user.info" and "user.sub" joins this object uses; owned when given
        // through ownedApi.
        TarnV2Api* api = nullptr;
        std::shared_ptr<TarnV2Api> ownedApi;
        QueryClient* query = nullptr;
        SessionCacheAccess* sessions = nullptr;
        // SessionCache.putCaps (map, generation): false when the generation is not current.
        std::function<bool(const Json& caps, qint64 generation)> putCaps;
        // The debug console print (silenced at start-up).
        std::function<void(const QString&)> consolePrint;
    };

    // The process's facade, query client and session cache.
    static TarnV2CoreApi production();
    explicit TarnV2CoreApi(Dependencies deps);

    // ApiException for a refused or unreachable "user.info", SessionCacheStale when the session
    // changed meanwhile, ApiFormatError for a numeric field that is not a number. "user.sub"
    // failing only leaves the attached values out.
    QCoro::Task<AccountSubscription> getSubscription();
    // The user record of "user.info" (the same joined request).
    QCoro::Task<UserInfo> userInfo();
    // "plan.list": the "items" normalised; empty when "items" is not a list; ApiFormatError
    // for an element that is not an object.
    QCoro::Task<Json> planList();
    // "system.caps": the reply's "caps" (empty when absent), stored for the session generation
    // read before the request; SessionCacheStale when that generation is no longer current.
    QCoro::Task<Json> fetchSystemCapabilities();
    // One "user.entitlement.watch" poll; ArgumentError "Invalid entitlement watch cursor or
    // wait" before sending for a cursor below 0 or a wait outside 0..15000 ms.
    QCoro::Task<Json> watchEntitlement(qint64 afterGeneration, qint64 waitMs);

private:
    QCoro::Task<AccountSubscription> loadSubscription();
    QCoro::Task<AccountSubscription::Metadata> loadMetadata();
    QCoro::Task<Json> query(QString op, Json params);

    Dependencies m_deps;
};
