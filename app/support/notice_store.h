#pragma once

// The process's notices: fetches "notice.list" into sanitized NoticeItems and remembers which
// notices the user has seen, as the preference "notice_viewed_ids" (decimal ids, in the order
// they were seen). The remembered ids are kept to the notices the service still lists, so the
// preference cannot grow without bound.
//
// Threads: main thread.

#include "app/platform/preferences_store.h"
#include "app/runtime/json.h"
#include "app/support/notice_item.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class NoticeStore {
public:
    static constexpr const char* kViewedIdsKey = "notice_viewed_ids";

    struct Dependencies {
        // QueryClient.query: the reply's data object, or the request's failure.
        std::function<QCoro::Task<Json>(QString op, Json params)> query;
        PreferencesSource preferences;
    };

    static NoticeStore& instance();
    explicit NoticeStore(Dependencies deps);

    // The listed notices, title and body sanitized; errors propagate unchanged. Seen ids of
    // notices no longer listed are forgotten.
    QCoro::Task<QList<NoticeItem>> fetchNotices();

    QCoro::Task<QStringList> viewedIds();
    QCoro::Task<bool> isViewed(qint64 id);
    // Adds the id; writes the preference only when it was not there yet.
    QCoro::Task<void> markViewed(qint64 id);

private:
    QCoro::Task<void> forgetUnlisted(QList<qint64> listed);
    QCoro::Task<std::shared_ptr<PreferencesStore>> openPreferences();

    Dependencies m_deps;
    std::optional<QStringList> m_viewed;
};
