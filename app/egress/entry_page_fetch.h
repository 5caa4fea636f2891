#pragma once

// The candidate set fetched in pages ("entry.pool.page", header "entry-pool-pages@1"): the
// pages are walked by cursor, must belong to one snapshot version and agree with one
// another, pages the service marks unchanged are rebuilt from the previous fetch's pages,
// and the lanes documents of the pages are merged. The result has the shape of an
// "entry.pool" reply. Any inconsistency fails the whole fetch; nothing partial is kept.

#include "app/egress/entry_network.h"
#include "app/runtime/app_error.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <optional>

class EntryPageError : public AppError {
public:
    explicit EntryPageError(const QString& message)
        : AppError(QStringLiteral("format"), message)
    {
    }
};

using EntryPageCache = std::map<qint64, Json>;

struct EntryPagedFetch {
    Json document;
    // Set when the page cache is to be replaced by these pages.
    std::optional<EntryPageCache> pageCache;
};

struct EntryPageFetchInputs {
    const EntryPageCache* pageCache = nullptr;
    bool forceFull = false;
    std::function<bool()> stillCurrent;
    EntryNetworkRequest request;
    std::function<Future<Json>(const Json& params)> queryPage;
    // EntryLanes.record (code, pool, persisted).
    std::function<void(const QString& code, const std::optional<QString>& pool)> recordLane;
};

// Throws EntryPageError with the reason as its message.
QCoro::Task<EntryPagedFetch> fetchPages(EntryPageFetchInputs inputs);

// The lanes documents of the pages of one fetch.
class EntryLanesPageMerge {
public:
    explicit EntryLanesPageMerge(std::function<void(const QString& code, const std::optional<QString>& pool)> recordLane);
    void add(const Json& ext);
    std::optional<Json> result() const;
    bool failed() const { return m_failed; }

private:
    std::function<void(const QString&, const std::optional<QString>&)> m_record;
    std::optional<Json> m_header;
    std::vector<std::pair<std::string, Json>> m_members;
    QSet<QString> m_rejectedPools;
    bool m_failed = false;
};
