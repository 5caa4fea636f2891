/*
 * Decides at start-up whether the stored data was left by another build and, if so, clears the
 * caches that build wrote. runTask compares the id of the running build with the marker in the
 * preferences and takes one of three ways: same build, first launch or sweep. The sweep's steps
 * run one after another, and a failing cache owner or key removal is noted in the shared result
 * without stopping the rest. The marker is written last, so a sweep that breaks off earlier runs
 * again at the next start.
 */
#include "app/startup/post_update_cleanup.h"

#include "app/log/secure_logger.h"
#include "app/nodes/node_subscription_service.h"
#include "app/platform/preferences_location.h"
#include "app/platform/temp_folder_sweep.h"
#include "app/routing/routing_process_services.h"
#include "app/routing/rules/routing_rules.h"
#include "app/runtime/app_error.h"
#include "app/runtime/worker.h"
#include "app/storage/process_preferences.h"
#include "app/storage/session_cache.h"
#include "app/telemetry/build_identity.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Stands in neither key list below, so a sweep does not remove it before the new id is written.
const QString kMarker = QStringLiteral("post_update_cleanup_last_seen_build_v1");

bool isKnownApplicationKey(const QString& key)
{
    // A key that begins with the prefix counts whatever follows it; the listed ones must match in
    // full.
    return PostUpdateCleanup::knownApplicationKeys().contains(key) || key.startsWith(QLatin1String("rule_sub_metadata_v1__"));
}

// The rule-set blob folder (0 or 1) and the core's "zyn_cfg_" folders in the temporary places.
std::pair<int, int> sweepFolders(const QString& support, const QStringList& temps)
{
    int blobs = 0;
    // An empty path has to be ruled out first, as QDir takes it for the current directory and the
    // folder test would then look there.
    if (!support.isEmpty() && QFileInfo(QDir(support).filePath(QStringLiteral("rule_sub_blobs"))).isDir())
        blobs
            = TempFolderSweep::removeOwnedDirectories(support, [](const QString& name) { return name == QLatin1String("rule_sub_blobs"); });
    int dirs = 0;
    for (const QString& temp : temps)
        dirs += TempFolderSweep::removeOwnedDirectories(
            temp, [](const QString& name) { return name.startsWith(QLatin1String("zyn_cfg_")); });
    return std::make_pair(blobs, dirs);
}

} // namespace

// For example "current=2.1.0+45 previous=2.0.3+40 removed=11 errors=2". Only the number of errors
// goes in; their texts are in the log.
QString PostUpdateCleanupResult::summary() const
{
    QString text = QStringLiteral("current=") + current;
    if (previous)
        text += QStringLiteral(" previous=") + *previous;
    text += QStringLiteral(" removed=") + QString::number(removed);
    if (!errors.isEmpty())
        text += QStringLiteral(" errors=") + QString::number(errors.size());
    return text;
}

PostUpdateCleanup::PostUpdateCleanup(Environment environment)
    : m_env(std::move(environment))
{
}

PostUpdateCleanup& PostUpdateCleanup::instance()
{
    // Allocated once and never deleted, so no destructor runs at exit. The build fields are read
    // here, on the first call, while the functions are only stored.
    static PostUpdateCleanup* cleanup = new PostUpdateCleanup([] {
        Environment env;
        env.open = ProcessPreferences::source();
        env.version = BuildIdentity::appVersion();
        env.buildNumber = BuildIdentity::buildNumber();
        env.commit = BuildIdentity::commit();
        env.supportDirectory = [] { return PreferencesLocation::directory(); };
        env.tempDirectories = [] { return QStringList { TempFolderSweep::temporaryDirectory() }; };
        env.preferencesName = PreferencesLocation::fileName();
        env.clearSessionMemory = [] {
            SessionCache::instance().clearEverything();
            return Future<void>::ready();
        };
        env.clearSubscriptionCache = [] { return toFuture(NodeSubscriptionService::instance().clearCache()); };
        env.deleteRoutingRulesCache = [] {
            RoutingProcessServices::ensureInstalled();
            return RoutingRules::instance().deleteCacheFiles();
        };
        return env;
    }());
    return *cleanup;
}

// The parameters are taken by value so that they can be trimmed in place. " 2.1.0 ", "45" and
// "abc" give "2.1.0+45@abc"; three empty strings give "unknown+0".
QString PostUpdateCleanup::buildIdOf(QString version, QString build, QString commit)
{
    version = version.trimmed();
    build = build.trimmed();
    commit = commit.trimmed();
    if (version.isEmpty())
        version = QStringLiteral("unknown");
    if (build.isEmpty())
        build = QStringLiteral("0");
    QString id = version + QLatin1Char('+') + build;
    if (!commit.isEmpty() && commit != QLatin1String("unknown"))
        id += QLatin1Char('@') + commit;
    return id;
}

QString PostUpdateCleanup::buildId() const
{
    return buildIdOf(m_env.version, m_env.buildNumber, m_env.commit);
}

// Evidence of an older install when there is no marker: a single one of these keys in the store is
// enough. This list deletes nothing; a key goes only if runtimeKeys names it too.
const QStringList& PostUpdateCleanup::knownApplicationKeys()
{
    static const QStringList keys { QStringLiteral("settings_route_mode"), QStringLiteral("settings_tunnel_mode"),
        QStringLiteral("settings_last_used_node"), QStringLiteral("settings_favorite_nodes"), QStringLiteral("cached_subscription_url"),
        QStringLiteral("nodes_last_update"), QStringLiteral("remote_config_cache"), QStringLiteral("api_domain_nodes"),
        QStringLiteral("api_domain_sticky"), QStringLiteral("middleware_nodes"), QStringLiteral("user_subscriptions"),
        QStringLiteral("api_token"), QStringLiteral("api_auth_data"), QStringLiteral("panel_cookie"), QStringLiteral("v2_session_token"),
        QStringLiteral("device_id"), QStringLiteral("airport_config"), QStringLiteral("secure_install_salt_v2"),
        QStringLiteral("secure_auth_api_token"), QStringLiteral("secure_auth_v2_session_token"), QStringLiteral("secure_device_id"),
        QStringLiteral("secure_runtime_airport_id"), QStringLiteral("secure_user_subscriptions"), QStringLiteral("secure_airport_config") };
    return keys;
}

// The keys a sweep deletes. A key missing here survives the update, as "settings_route_mode" and
// "api_token" do, so add only values the app can fetch or work out again.
const QStringList& PostUpdateCleanup::runtimeKeys()
{
    static const QStringList keys { QStringLiteral("cached_subscription_url"), QStringLiteral("cached_subscription_airport_id"),
        QStringLiteral("nodes_last_update"), QStringLiteral("update_last_skip_time"), QStringLiteral("remote_config_cache"),
        QStringLiteral("remote_config_version"), QStringLiteral("remote_config_last_fetch"), QStringLiteral("remote_config_active_domain"),
        QStringLiteral("api_domain_nodes"), QStringLiteral("api_domain_sticky"), QStringLiteral("middleware_nodes"),
        QStringLiteral("kiln_core_pending_tun_reconnect_v1"), QStringLiteral("secure_airport_config"),
        QStringLiteral("secure_airport_config_timestamp"), QStringLiteral("secure_middleware_nodes"),
        QStringLiteral("secure_api_domain_nodes"), QStringLiteral("secure_api_domain_sticky") };
    return keys;
}

// The second piece of evidence, asked only when neither the marker nor a known key was found. It
// looks for three files and one folder and deletes nothing.
bool PostUpdateCleanup::hasLegacyCacheFiles() const
{
    const QString directory = m_env.supportDirectory ? m_env.supportDirectory() : QString();
    if (directory.isEmpty())
        return false;
    const QDir dir(directory);
    for (const char* name : { "routing_rules.bin", "routing_rules.json", "subscription.txt" })
        if (QFileInfo(dir.filePath(QString::fromLatin1(name))).isFile())
            return true;
    return QFileInfo(dir.filePath(QStringLiteral("rule_sub_blobs"))).isDir();
}

Future<PostUpdateCleanupResult> PostUpdateCleanup::run()
{
    return toFuture(runTask());
}

// Counts a key only if it was present and its removal reported success; a refused removal is
// passed over without an error. If a removal throws, the loop ends, and the keys already removed
// are missing from the total.
QCoro::Task<int> PostUpdateCleanup::removeRuntimeKeys(std::shared_ptr<PreferencesStore> store)
{
    int removed = 0;
    for (const QString& key : runtimeKeys()) {
        if (store->contains(key) && co_await store->remove(key))
            ++removed;
    }
    co_return removed;
}

void PostUpdateCleanup::recordStepError(const QString& label, const std::exception_ptr& error, PostUpdateCleanupResult& result)
{
    result.errors << label + QStringLiteral(": ") + describeException(error);
    appLog(QStringLiteral("[PostUpdateCleanup] ") + label + QStringLiteral(" failed: ") + describeException(error));
}

// Adds one for the whole step, however many entries its owner dropped. An action left unset ends
// up as a recorded error as well, because calling an empty std::function throws inside the try.
// The result is held by reference, so the caller must await this task while its result is alive.
QCoro::Task<void> PostUpdateCleanup::runOwnerStep(QString label, std::function<Future<void>()> action, PostUpdateCleanupResult& result)
{
    std::exception_ptr error;
    try {
        co_await action();
        result.removed += 1;
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        recordStepError(label, error, result);
}

QCoro::Task<PostUpdateCleanupResult> PostUpdateCleanup::runTask()
{
    std::shared_ptr<PreferencesStore> store = co_await m_env.open();
    PostUpdateCleanupResult result;
    result.current = buildId();
    const std::optional<QString> previous = store->getString(kMarker);
    // The ids are compared as whole strings, so a different commit or a return to a lower version
    // also counts as an update. This way out writes nothing.
    if (previous && *previous == result.current) {
        result.status = QStringLiteral("clean");
        result.previous = previous;
        co_return result;
    }
    // A marker with another id is proof enough; the keys and files are searched only without one.
    bool olderInstall = previous.has_value();
    if (!olderInstall) {
        for (const QString& key : store->keys())
            olderInstall = olderInstall || isKnownApplicationKey(key);
    }
    if (!olderInstall) {
        try {
            // A failed look at the files counts as no evidence, so the start goes on as a first
            // launch.
            olderInstall = hasLegacyCacheFiles();
        } catch (...) {
        }
    }
    if (!olderInstall) {
        // Nothing is cleared on this way; the marker alone is stored, so the next start of the
        // same build ends as "clean".
        if (!co_await store->setString(kMarker, result.current))
            throw AppError(QStringLiteral("post_update_cleanup"), QStringLiteral("marker write failed"));
        appLog(QStringLiteral("[PostUpdateCleanup] first launch; recorded ") + result.current);
        result.status = QStringLiteral("first_launch");
        co_return result;
    }

    // An older install without a marker is reported as "pre-marker", in the log and in the
    // result's previous field.
    const QString from = previous.value_or(QStringLiteral("pre-marker"));
    appLog(QStringLiteral("[PostUpdateCleanup] sweeping runtime caches after update: ") + from + QStringLiteral(" -> ") + result.current);
    co_await runOwnerStep(QStringLiteral("memory cache"), m_env.clearSessionMemory, result);
    co_await runOwnerStep(QStringLiteral("subscription cache"), m_env.clearSubscriptionCache, result);
    co_await runOwnerStep(QStringLiteral("routing rules cache"), m_env.deleteRoutingRulesCache, result);
    std::exception_ptr keysError;
    try {
        result.removed += co_await removeRuntimeKeys(store);
    } catch (...) {
        keysError = std::current_exception();
    }
    if (keysError)
        recordStepError(m_env.preferencesName + QStringLiteral(" runtime keys"), keysError, result);
    // The paths are worked out here and copied into the lambda, so the worker does not touch this
    // object. An unset function gives an empty path or list, which sweepFolders passes over.
    const QString support = m_env.supportDirectory ? m_env.supportDirectory() : QString();
    const QStringList temps = m_env.tempDirectories ? m_env.tempDirectories() : QStringList();
    Future<std::pair<int, int>> sweeping = runInWorker([support, temps] { return sweepFolders(support, temps); });
    const std::pair<int, int> swept = co_await sweeping;
    // Three owner steps, five keys, the blob folder and two temporary folders give 3 + 5 + 1 + 2 =
    // 11.
    result.removed += swept.first + swept.second;

    // Recorded step errors do not hold the marker back, so those steps are not repeated for this
    // build. A failed write throws, and the next start sweeps again.
    if (!co_await store->setString(kMarker, result.current))
        throw AppError(QStringLiteral("post_update_cleanup"), QStringLiteral("marker write failed"));
    appLog(QStringLiteral("[PostUpdateCleanup] sweep complete: removed=") + QString::number(result.removed) + QStringLiteral(" errors=")
        + QString::number(result.errors.size()));
    result.status = result.errors.isEmpty() ? QStringLiteral("swept") : QStringLiteral("swept_with_errors");
    result.previous = from;
    co_return result;
}
