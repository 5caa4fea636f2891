/*
 * Runs the cleanup that follows an update against a fake preferences store, two temporary
 * directories and three cache steps that log their names. The build id kept in the store picks the
 * path: the same id is clean, a different one leads to a sweep, and a missing one means a first
 * launch unless other keys betray an older install. A run ends by storing the current id, also
 * after a sweep in which a step failed.
 */
#include "app/runtime/app_error.h"
#include "app/startup/post_update_cleanup.h"
#include "app/telemetry/build_identity.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

namespace {

class PostUpdateCleanupTest : public ::testing::Test {
protected:
    PostUpdateCleanup make()
    {
        PostUpdateCleanup::Environment env;
        env.open = fakePreferencesSource(store);
        // The blanks around the version are deliberate: the id must come out as
        // "1.2.40+767@31d5792", so the version is trimmed on the way.
        env.version = u" 1.2.40 "_s;
        env.buildNumber = u"767"_s;
        env.commit = u"31d5792"_s;
        env.supportDirectory = [this] { return support.path(); };
        env.tempDirectories = [this] { return QStringList { temp.path() }; };
        env.clearSessionMemory = [this] { return step(u"memory"_s); };
        env.clearSubscriptionCache = [this] { return step(u"subscription"_s); };
        env.deleteRoutingRulesCache = [this] { return step(u"routing"_s); };
        return PostUpdateCleanup(std::move(env));
    }
    Future<void> step(const QString& name)
    {
        // Logged before the outcome is chosen, so `steps` lists the attempts and not the
        // successes.
        steps << name;
        if (failing == name)
            return Future<void>::failed(std::make_exception_ptr(AppError(u"io"_s, u"permission denied"_s)));
        return Future<void>::ready();
    }
    PostUpdateCleanupResult run(PostUpdateCleanup& cleanup) { return awaitFuture(cleanup.run()); }

    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    QTemporaryDir support;
    QTemporaryDir temp;
    QStringList steps;
    QString failing;
};

TEST_F(PostUpdateCleanupTest, TheBuildIdentityNamesVersionBuildAndCommit)
{
    EXPECT_EQ(make().buildId(), u"1.2.40+767@31d5792"_s);
    // The commit "unknown" drops the "@" part altogether. With all three parts empty, the version
    // falls back to "unknown" and the build number to "0".
    EXPECT_EQ(PostUpdateCleanup::buildIdOf(u"1.2.40"_s, u"767"_s, u"unknown"_s), u"1.2.40+767"_s);
    EXPECT_EQ(PostUpdateCleanup::buildIdOf(u""_s, u""_s, u""_s), u"unknown+0"_s);
}

TEST(PostUpdateCleanupIdentity, TheProcessCleanupNamesTheBuildsCommit)
{
    const QString id = PostUpdateCleanup::instance().buildId();
    if (BuildIdentity::commit().isEmpty()) {
        // Configured outside a checkout: no revision to name.
        EXPECT_EQ(id, u"1.2.40+767"_s);
        return;
    }
    // With a commit known, the id must end in 7 to 40 lowercase hex digits, and the next check
    // ties these to the commit that BuildIdentity reports.
    EXPECT_TRUE(QRegularExpression(u"^1\\.2\\.40\\+767@[0-9a-f]{7,40}$"_s).match(id).hasMatch()) << id.toStdString();
    EXPECT_TRUE(id.endsWith(u"@"_s + BuildIdentity::commit())) << id.toStdString();
}

TEST_F(PostUpdateCleanupTest, AFreshInstallRecordsTheBuildAndDeletesNothing)
{
    PostUpdateCleanup cleanup = make();
    const PostUpdateCleanupResult result = run(cleanup);
    EXPECT_EQ(result.status, u"first_launch"_s);
    EXPECT_FALSE(result.previous.has_value());
    EXPECT_EQ(store->getString(u"post_update_cleanup_last_seen_build_v1"_s), u"1.2.40+767@31d5792"_s);
    // With no trace of an earlier build there is nothing stale to remove, so none of the cache
    // steps is even tried.
    EXPECT_TRUE(steps.isEmpty());
    EXPECT_EQ(result.summary(), u"current=1.2.40+767@31d5792 removed=0"_s);
    // The same build again is clean.
    const PostUpdateCleanupResult again = run(cleanup);
    EXPECT_EQ(again.status, u"clean"_s);
    EXPECT_EQ(again.summary(), u"current=1.2.40+767@31d5792 previous=1.2.40+767@31d5792 removed=0"_s);
}

TEST_F(PostUpdateCleanupTest, AnInstallFromBeforeTheMarkerIsSweptWithRuntimeKeysAndTheCoresFolders)
{
    // No marker is seeded, only preferences an earlier build would have left. The cleanup
    // therefore cannot name the previous build and reports "pre-marker".
    store->seed(u"settings_route_mode"_s, PreferenceValue(u"rule"_s));
    store->seed(u"update_last_skip_time"_s, PreferenceValue(qint64(1700000000000)));
    store->seed(u"secure_middleware_nodes"_s, PreferenceValue(u"ENCv3:x"_s));
    store->seed(u"settings_language"_s, PreferenceValue(u"zh"_s));
    ASSERT_TRUE(QDir().mkpath(temp.path() + u"/zyn_cfg_1/inner"_s));
    // A plain file with the same name prefix as the core's folders. It must survive, because the
    // sweep of the temporary directory takes folders only.
    QFile plain(temp.path() + u"/zyn_cfg_file"_s);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    ASSERT_TRUE(QDir().mkpath(support.path() + u"/rule_sub_blobs/a"_s));

    PostUpdateCleanup cleanup = make();
    const PostUpdateCleanupResult result = run(cleanup);
    EXPECT_EQ(result.status, u"swept"_s);
    EXPECT_EQ(result.previous, u"pre-marker"_s);
    EXPECT_EQ(steps, (QStringList { u"memory"_s, u"subscription"_s, u"routing"_s }));
    // 3 owners + 2 keys + the blob folder + one core folder.
    EXPECT_EQ(result.removed, 7);
    // Of the four seeded keys the sweep removes these two, which hold runtime state, and keeps the
    // two user settings.
    EXPECT_FALSE(store->contains(u"update_last_skip_time"_s));
    EXPECT_FALSE(store->contains(u"secure_middleware_nodes"_s));
    EXPECT_TRUE(store->contains(u"settings_route_mode"_s));
    EXPECT_TRUE(store->contains(u"settings_language"_s));
    EXPECT_FALSE(QFileInfo::exists(temp.path() + u"/zyn_cfg_1"_s));
    EXPECT_TRUE(QFileInfo::exists(temp.path() + u"/zyn_cfg_file"_s));
    EXPECT_FALSE(QFileInfo::exists(support.path() + u"/rule_sub_blobs"_s));
    EXPECT_EQ(store->getString(u"post_update_cleanup_last_seen_build_v1"_s), u"1.2.40+767@31d5792"_s);
}

TEST_F(PostUpdateCleanupTest, ARuleSubscriptionMetadataKeyAloneMeansAnOlderInstall)
{
    // This one key is enough to turn what would be a first launch into a sweep.
    store->seed(u"rule_sub_metadata_v1__abc"_s, PreferenceValue(u"{}"_s));
    PostUpdateCleanup cleanup = make();
    EXPECT_EQ(run(cleanup).status, u"swept"_s);
}

TEST_F(PostUpdateCleanupTest, AFailingStepIsRecordedAndTheSweepGoesOn)
{
    store->seed(u"post_update_cleanup_last_seen_build_v1"_s, PreferenceValue(u"1.2.39+700"_s));
    failing = u"routing"_s;
    PostUpdateCleanup cleanup = make();
    const PostUpdateCleanupResult result = run(cleanup);
    EXPECT_EQ(result.status, u"swept_with_errors"_s);
    EXPECT_EQ(result.previous, u"1.2.39+700"_s);
    ASSERT_EQ(result.errors.size(), 1);
    // The entry starts with a label for the step that failed, followed by the error.
    EXPECT_TRUE(result.errors[0].startsWith(u"routing rules cache: "_s));
    // The memory and subscription steps count, the failed routing step does not, and there are no
    // stale keys or folders to add: 3 - 1 = 2.
    EXPECT_EQ(result.removed, 2);
    EXPECT_EQ(result.summary(), u"current=1.2.40+767@31d5792 previous=1.2.39+700 removed=2 errors=1"_s);
    // The marker moves on in spite of the error, so the next run of this build finds its own id.
    EXPECT_EQ(store->getString(u"post_update_cleanup_last_seen_build_v1"_s), u"1.2.40+767@31d5792"_s);
}

TEST_F(PostUpdateCleanupTest, AMarkerThatCannotBeWrittenFailsTheRun)
{
    // A failing cache step ends up in the result's errors, but a failed write of the marker has no
    // such fallback: the error leaves the run and is rethrown by the wait.
    store->failAllWrites = true;
    PostUpdateCleanup cleanup = make();
    EXPECT_THROW(run(cleanup), AppError);
}

} // namespace
