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
#include "app/startup/update_info.h"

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
    static UpdateService& instance();
    // The screens install the download-link check of the UI kit.
    void setLinkFilter(UpdateInfo::LinkFilter filter) { m_deps.acceptLink = std::move(filter); }

    QCoro::Task<std::optional<UpdateInfo>> checkUpdate();
    QCoro::Task<bool> shouldPrompt();
    QCoro::Task<void> recordSkip();

private:
    Clock& clock() const { return m_deps.clock ? *m_deps.clock : Clock::instance(); }

    Dependencies m_deps;
};
