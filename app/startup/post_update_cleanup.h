#pragma once

// On the first start of a new build over an older build's data, throws away the runtime
// caches that are safe to rebuild (session memory, the node subscription cache, the routing
// rules cache, a fixed list of cached preference keys, the rule-set blob cache and the
// core's stray temporary configuration folders). Credentials, settings and secure-storage
// secrets stay. The marker "post_update_cleanup_last_seen_build_v1" moves forward only at
// the end of a first launch or a sweep.
//
// Threads: main thread; the folder deletions run on a worker.

#include "app/platform/preferences_store.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

struct PostUpdateCleanupResult {
    QString status; // "clean", "first_launch", "swept", "swept_with_errors"
    QString current;
    std::optional<QString> previous;
    int removed = 0;
    QStringList errors;

    // "current=<c>[ previous=<p>] removed=<n>[ errors=<k>]"
    QString summary() const;
};

class PostUpdateCleanup {
public:
    struct Environment {
        PreferencesSource open;
        QString version; // compiled-in constants; empty ones fall back to "unknown" / "0"
        QString buildNumber;
        QString commit;
        std::function<QString()> supportDirectory; // the application-data directory
        std::function<QStringList()> tempDirectories; // where the core's "zyn_cfg_" folders lie
        QString preferencesName = QStringLiteral("preferences.json");
        // The three cache owners; each may throw.
        std::function<Future<void>()> clearSessionMemory;
        std::function<Future<void>()> clearSubscriptionCache;
        std::function<Future<void>()> deleteRoutingRulesCache;
    };

    explicit PostUpdateCleanup(Environment environment);
    static PostUpdateCleanup& instance();

    Future<PostUpdateCleanupResult> run();

    // version + "+" + build [+ "@" + commit unless it is empty or "unknown"]
    static QString buildIdOf(QString version, QString build, QString commit);
    QString buildId() const;

    static const QStringList& knownApplicationKeys();
    static const QStringList& runtimeKeys();

private:
    QCoro::Task<PostUpdateCleanupResult> runTask();
    QCoro::Task<int> removeRuntimeKeys(std::shared_ptr<PreferencesStore> store);
    QCoro::Task<void> runOwnerStep(QString label, std::function<Future<void>()> action, PostUpdateCleanupResult& result);
    static void recordStepError(const QString& label, const std::exception_ptr& error, PostUpdateCleanupResult& result);
    bool hasLegacyCacheFiles() const;

    Environment m_env;
};
