#pragma once

// Asks the service whether a newer build exists ("app.check_update") and keeps the time of
// the last "Later" ("update_last_skip_time", ms since the epoch): a non-forced prompt the
// user put off stays away for 24 hours. Network and service errors are logged and answer no
// update. The client never downloads anything itself.
//
// Threads: main thread.

#include "app/platform/preferences_store.h"
#include "app/runtime/clock.h"
#include "app/runtime/json.h"
#include "app/startup/desktop/update_info.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class UpdateService {
public:
    static constexpr qint64 kSkipWindowMs = 86'400'000;

    struct Dependencies {
        std::function<QCoro::Task<Json>(QString op, Json params)> query;
        std::function<Future<QString>()> appVersion; // AppRuntimeInfo's version once loaded
        std::function<QString()> osVersion;
        PreferencesSource preferences;
        UpdateInfo::LinkFilter acceptLink; // the screens' download-link check
        Clock* clock = nullptr;
    };

    explicit UpdateService(Dependencies dependencies);
    // Its links pass the filter installed by installProductionLinkFilter.
    static UpdateService& instance();
    // The UI kit's download-link check lives in the screens library, which this one cannot
    // reach; the application view installs it at start-up. Until then no link passes.
    static void installProductionLinkFilter(UpdateInfo::LinkFilter filter);
    // What instance() checks links with.
    static bool productionAcceptsLink(const QString& url);

    QCoro::Task<std::optional<UpdateInfo>> checkUpdate();
    QCoro::Task<bool> shouldPrompt();
    QCoro::Task<void> recordSkip();

private:
    Clock& clock() const { return m_deps.clock ? *m_deps.clock : Clock::instance(); }

    Dependencies m_deps;
};
