/*
 * Exercises the recovery of a damaged preferences file against real files in a temporary
 * directory. The fixture builds an environment whose callbacks open the store and name its paths,
 * and single tests replace callbacks to force failures. A typical test writes bytes, calls run()
 * and then checks the returned future, the files left on disk and the number of opens. The static
 * helpers for damage, candidate names, quarantine paths and previews are also checked directly.
 */
#include "app/platform/json_preferences_store.h"
#include "app/platform/preferences_location.h"
#include "app/storage/prefs_recovery.h"
#include "tests/storage/log_capture.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// Each test gets its own fixture object, and with it an empty directory and an open counter at
// zero.
class PrefsRecoveryTest : public VirtualTimeTest {
protected:
    // Quarantine names contain the current time, so the clock is set to a known instant. The 89
    // milliseconds also show the padding, as they appear as 089 in expectedQuarantine().
    PrefsRecoveryTest() { clock().setWallTime(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::UTC)); }

    QString dir() const { return m_dir.path(); }
    QString prefsPath() const { return QDir(dir()).filePath(QStringLiteral("preferences.json")); }

    void writeFile(const QString& relative, const QByteArray& bytes)
    {
        const QString path = QDir(dir()).filePath(relative);
        // Creates missing parent directories first, so that names such as "sub/preferences.json"
        // can be written.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // Gives an empty array both for an empty file and for one that can't be opened; QFile::exists
    // tells the two apart.
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Opens the real store over the test directory's preferences file, counting opens.
    PrefsRecovery::Environment environment()
    {
        PrefsRecovery::Environment env;
        // JsonPreferencesStore::open returns its store directly or throws. Both results are turned
        // into a finished future here, so run() meets a format error as a failed future and not as
        // an exception passing through the callback.
        env.open = [this]() -> Future<std::shared_ptr<PreferencesStore>> {
            ++opens;
            try {
                return Future<std::shared_ptr<PreferencesStore>>::ready(JsonPreferencesStore::open(prefsPath()));
            } catch (...) {
                return Future<std::shared_ptr<PreferencesStore>>::failed(std::current_exception());
            }
        };
        env.directory = [this] { return dir(); };
        env.fileBaseName = PreferencesLocation::fileBaseName();
        env.storePath = [this] { return prefsPath(); };
        return env;
    }

    // Must agree with the wall time set in the constructor; changing one means changing the other.
    const QString expectedQuarantine() const { return prefsPath() + QStringLiteral(".corrupt-2026-03-04T05-06-07-089Z"); }

    QTemporaryDir m_dir;
    // Counted by the open callback: a clean run adds one, a recovery adds two, for the failed open
    // and the reopen.
    int opens = 0;
};

} // namespace

TEST_F(PrefsRecoveryTest, EachDamagedFormIsQuarantinedAndTheStoreReopensEmpty)
{
    // The byte order mark case holds a valid object after its first three bytes and still counts
    // as damaged. In the UTF-8 case the structure is fine and only the byte 0xFF inside the string
    // is wrong.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        { "empty", QByteArray() },
        { "JSON array", QByteArray("[\"a\"]") },
        { "object after a byte order mark", QByteArray("\xEF\xBB\xBF{\"a\":1}") },
        { "invalid UTF-8 in otherwise valid JSON", QByteArray("{\"a\":\"\xFF\"}") },
        { "not JSON", QByteArray("{\"settings_theme\":") },
        // A valid object, but nested far deeper than any reader here goes.
        { "a member nested 100,000 levels deep", "{\"a\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}" },
    };
    for (const auto& c : cases) {
        // The clock stands at the same instant for every case, so each quarantine file gets the
        // same name. Without this removal the file from the previous case would already occupy the
        // target.
        for (const QString& name : QDir(dir()).entryList(QDir::Files))
            QFile::remove(QDir(dir()).filePath(name));
        writeFile(QStringLiteral("preferences.json"), c.bytes);
        PrefsRecovery recovery(environment());
        auto result = recovery.run();
        // These two checks end the test before result() is called on a future that is unfinished
        // or failed, where it would give no useful message.
        ASSERT_TRUE(result.isReady()) << c.name;
        ASSERT_FALSE(result.hasError()) << c.name << " " << describeException(result.error()).toStdString();
        EXPECT_EQ(result.result().outcome, PrefsRecoveryOutcome::recovered) << c.name;
        EXPECT_EQ(result.result().quarantinedPath, expectedQuarantine()) << c.name;
        // Reopening after the move yields an empty store but writes no file, so the original path
        // stays vacant until something is saved.
        EXPECT_FALSE(QFile::exists(prefsPath())) << c.name;
        EXPECT_EQ(readFile(expectedQuarantine()), c.bytes) << c.name;
        EXPECT_TRUE(JsonPreferencesStore::open(prefsPath())->keys().isEmpty()) << c.name;
    }
}

TEST_F(PrefsRecoveryTest, DamageTestAcceptsOnlyAUtf8JsonObject)
{
    // The accepted and rejected strings differ in small ways: C3 A9 is a complete two-byte
    // sequence, while C3 followed by a quote is a lead byte without its continuation. A string is
    // valid JSON but no object, and "{} x" is an object with text after it.
    EXPECT_FALSE(PrefsRecovery::isDamaged("{}"));
    EXPECT_FALSE(PrefsRecovery::isDamaged("{\"k\":\"\xC3\xA9\"}"));
    EXPECT_TRUE(PrefsRecovery::isDamaged("\"text\""));
    EXPECT_TRUE(PrefsRecovery::isDamaged("{\"k\":\"\xC3\"}"));
    EXPECT_TRUE(PrefsRecovery::isDamaged("{} x"));
}

TEST_F(PrefsRecoveryTest, ACleanFileIsLeftAloneAndTheRunIsShared)
{
    writeFile(QStringLiteral("preferences.json"), "{\"a\":true}");
    PrefsRecovery recovery(environment());
    auto first = recovery.run();
    EXPECT_EQ(first.result().outcome, PrefsRecoveryOutcome::clean);
    EXPECT_EQ(first.result().quarantinedPath, std::nullopt);
    auto second = recovery.run();
    // The second call returns the same future as the first, which is why the open count stays at
    // one.
    EXPECT_TRUE(second.sameAs(first));
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(prefsRecoveryOutcomeText(second.result().outcome), QStringLiteral("PrefsRecoveryOutcome.clean"));
}

TEST_F(PrefsRecoveryTest, AnErrorOtherThanAFormatErrorMovesNothingAndIsNotKept)
{
    // The content is damaged on purpose. It shows that the type of the error decides whether a
    // file may be moved, since an I/O error leaves even this one in place.
    writeFile(QStringLiteral("preferences.json"), "[]");
    auto env = environment();
    env.open = [this] {
        ++opens;
        return Future<std::shared_ptr<PreferencesStore>>::failed(std::make_exception_ptr(PreferencesIoError(QStringLiteral("disk gone"))));
    };
    PrefsRecovery recovery(env);
    auto first = recovery.run();
    EXPECT_THROW(first.result(), PreferencesIoError);
    EXPECT_EQ(readFile(prefsPath()), QByteArray("[]"));
    auto second = recovery.run();
    // A failed run is forgotten, so a later call tries again with a new future and a second open.
    EXPECT_FALSE(second.sameAs(first));
    EXPECT_EQ(opens, 2);
}

TEST_F(PrefsRecoveryTest, WithoutADamagedCandidateTheFormatErrorPassesOn)
{
    // The store reports a format error, but the only candidate looks fine: nothing to move.
    writeFile(QStringLiteral("preferences.json"), "{}");
    auto env = environment();
    env.open = [] {
        return Future<std::shared_ptr<PreferencesStore>>::failed(std::make_exception_ptr(PreferencesFormatError(QStringLiteral("bad"))));
    };
    PrefsRecovery recovery(env);
    EXPECT_THROW(recovery.run().result(), PreferencesFormatError);
    EXPECT_TRUE(QFile::exists(prefsPath()));
}

TEST_F(PrefsRecoveryTest, OnlyTheDamagedOfTwoCandidatesIsQuarantined)
{
    // The name contains the base name and ends in .json, so this file is a candidate, but its
    // content is a valid object. The empty notes.txt is the reverse: its content would count as
    // damaged, but its name doesn't qualify.
    writeFile(QStringLiteral("old-preferences.json"), "{\"kept\":1}");
    writeFile(QStringLiteral("preferences.json"), "[1]");
    writeFile(QStringLiteral("notes.txt"), "");
    PrefsRecovery recovery(environment());
    EXPECT_EQ(recovery.run().result().quarantinedPath, expectedQuarantine());
    EXPECT_EQ(readFile(QDir(dir()).filePath(QStringLiteral("old-preferences.json"))), QByteArray("{\"kept\":1}"));
    EXPECT_TRUE(QFile::exists(QDir(dir()).filePath(QStringLiteral("notes.txt"))));
}

TEST_F(PrefsRecoveryTest, OnlyTheFileWhoseOpenFailedIsQuarantined)
{
    // Damaged neighbours sort before and after the preferences file.
    writeFile(QStringLiteral("backup-preferences.json"), "[");
    writeFile(QStringLiteral("preferences.json"), "[1]");
    writeFile(QStringLiteral("sub/preferences.json"), "");
    PrefsRecovery recovery(environment());
    auto result = recovery.run();
    ASSERT_FALSE(result.hasError()) << describeException(result.error()).toStdString();
    EXPECT_EQ(result.result().quarantinedPath, expectedQuarantine());
    // One open failed and one followed the quarantine. The damaged neighbours cause no further
    // attempts.
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(readFile(QDir(dir()).filePath(QStringLiteral("backup-preferences.json"))), QByteArray("["));
    EXPECT_TRUE(QFile::exists(QDir(dir()).filePath(QStringLiteral("sub/preferences.json"))));
    EXPECT_EQ(QDir(dir()).entryList({ QStringLiteral("*.corrupt-*") }, QDir::Files).size(), 1);
}

TEST_F(PrefsRecoveryTest, ADamagedNeighbourAloneIsLeftWhereItIs)
{
    // The open failed for a file that is not a candidate: nothing of the others is moved.
    writeFile(QStringLiteral("old-preferences.json"), "[");
    auto env = environment();
    // Points the store at a path that doesn't match the damaged file, so a damaged candidate alone
    // is not enough to be moved.
    env.storePath = [this] { return QDir(dir()).filePath(QStringLiteral("elsewhere/settings.dat")); };
    env.open = [] {
        return Future<std::shared_ptr<PreferencesStore>>::failed(std::make_exception_ptr(PreferencesFormatError(QStringLiteral("bad"))));
    };
    PrefsRecovery recovery(env);
    EXPECT_THROW(recovery.run().result(), PreferencesFormatError);
    EXPECT_EQ(readFile(QDir(dir()).filePath(QStringLiteral("old-preferences.json"))), QByteArray("["));
}

TEST_F(PrefsRecoveryTest, CandidatesAreSearchedOneDirectoryLevelDown)
{
    const struct {
        const char* relative;
        bool found;
    } cases[] = {
        { "sub/preferences.json", true },
        { "sub/deeper/preferences.json", false },
    };
    for (const auto& c : cases) {
        // A separate directory for each case keeps the file of the first from being found in the
        // second.
        QTemporaryDir fresh;
        const QString path = QDir(fresh.path()).filePath(QString::fromLatin1(c.relative));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not json");
        // Closing flushes the bytes to disk before run() reads the file.
        file.close();
        PrefsRecovery::Environment env;
        bool failedOnce = false;
        // Fails the first open and lets the next succeed with a null store, which is enough for
        // the reopen after a quarantine. In the deeper case nothing is moved, so the first error
        // comes back.
        env.open = [&failedOnce] {
            if (failedOnce)
                return Future<std::shared_ptr<PreferencesStore>>::ready(nullptr);
            failedOnce = true;
            return Future<std::shared_ptr<PreferencesStore>>::failed(
                std::make_exception_ptr(PreferencesFormatError(QStringLiteral("bad"))));
        };
        env.directory = [&fresh] { return fresh.path(); };
        env.fileBaseName = QStringLiteral("preferences");
        // The store path is the written file itself in both cases, so only its depth below the
        // directory separates found from not found.
        env.storePath = [path] { return path; };
        PrefsRecovery recovery(env);
        auto result = recovery.run();
        if (c.found) {
            EXPECT_EQ(result.result().quarantinedPath, path + QStringLiteral(".corrupt-2026-03-04T05-06-07-089Z")) << c.relative;
        } else {
            EXPECT_THROW(result.result(), PreferencesFormatError) << c.relative;
            EXPECT_TRUE(QFile::exists(path)) << c.relative;
        }
    }
}

TEST_F(PrefsRecoveryTest, CandidateNamesAreMatchedOnTheLastComponentInLowerCase)
{
    // The base name may stand anywhere in the last component, which must end in .json whatever its
    // case. Names with .corrupt- or .tmp- suffixes fail on the ending, so a quarantined file isn't
    // picked up again. A base name found only in a directory doesn't count, with either kind of
    // slash.
    const struct {
        const char* path;
        bool candidate;
    } cases[] = {
        { "/data/preferences.json", true },
        { "/data/PREFERENCES.JSON", true },
        { "C:\\Users\\me\\AppData\\preferences.json", true },
        { "/data/my_preferences_backup.json", true },
        { "/data/preferences.json.corrupt-2026-01-01T00-00-00-000Z", false },
        { "/data/preferences.json.tmp-ab12cd", false },
        { "/preferences/settings.json", false },
        { "C:\\preferences\\other.json", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrefsRecovery::isCandidateName(QString::fromLatin1(c.path), QStringLiteral("preferences")), c.candidate) << c.path;
}

TEST_F(PrefsRecoveryTest, ARefusedRenameFallsBackToCopyAndDelete)
{
    writeFile(QStringLiteral("preferences.json"), "[]");
    auto env = environment();
    // A returned string is the reason for a failure. Copy and delete keep their defaults, so the
    // fallback works on the real files.
    env.files.rename = [](const QString&, const QString&) -> std::optional<QString> { return QStringLiteral("in use"); };
    // Has to exist before run(), as it holds only lines written during its lifetime.
    LogCapture log;
    PrefsRecovery recovery(env);
    auto result = recovery.run();
    EXPECT_EQ(result.result().outcome, PrefsRecoveryOutcome::recovered);
    EXPECT_EQ(result.result().quarantinedPath, expectedQuarantine());
    EXPECT_EQ(readFile(expectedQuarantine()), QByteArray("[]"));
    EXPECT_FALSE(QFile::exists(prefsPath()));
    EXPECT_EQ(log.count(QStringLiteral("[PrefsRecovery] Copied ") + prefsPath() + QStringLiteral(" → ") + expectedQuarantine()
                  + QStringLiteral(" and deleted original")),
        1);
}

TEST_F(PrefsRecoveryTest, WhenNoWayOfMovingWorksTheFormatErrorPassesOn)
{
    writeFile(QStringLiteral("preferences.json"), "[]");
    auto env = environment();
    env.files.rename = [](const QString&, const QString&) -> std::optional<QString> { return QStringLiteral("in use"); };
    env.files.copy = [](const QString&, const QString&) -> std::optional<QString> { return QStringLiteral("no space"); };
    LogCapture log;
    PrefsRecovery recovery(env);
    EXPECT_THROW(recovery.run().result(), PreferencesFormatError);
    // The single log line carries both reasons, in the order in which the ways were tried.
    EXPECT_EQ(log.count(QStringLiteral("[PrefsRecovery] Quarantine failed for ") + prefsPath()
                  + QStringLiteral(" (rename: in use, copy+delete: no space)")),
        1);
}

TEST_F(PrefsRecoveryTest, ForensicPreviewShowsAtMost128BytesAsHexAndAscii)
{
    // The length is passed explicitly to fix the input at four bytes. 0x01 and 0xff have no
    // printable ASCII form and appear as dots, while the hex part shows them as 01 and ff.
    EXPECT_EQ(PrefsRecovery::forensicPreview(QStringLiteral("/p.json"), QByteArray("a{\x01\xff", 4)),
        QStringLiteral("[PrefsRecovery] Forensic preview of /p.json: totalBytes=4 previewBytes=4 hex=\"61 7b 01 ff\" ascii=\"a{..\""));
    const QString longLine = PrefsRecovery::forensicPreview(QStringLiteral("/p.json"), QByteArray(300, 'x'));
    // Of 300 bytes only 128 are shown, but totalBytes still gives the full size.
    EXPECT_TRUE(longLine.contains(QStringLiteral("totalBytes=300 previewBytes=128 ")));
    EXPECT_TRUE(longLine.endsWith(QStringLiteral("ascii=\"") + QString(128, QLatin1Char('x')) + QLatin1Char('"')));
}

TEST_F(PrefsRecoveryTest, QuarantineNamesUseTheUtcTimeWithDashes)
{
    // Passes the instant in local time to show that the name is converted back to UTC. At UTC+2
    // the argument reads 2027-01-01 01:59:58.007, yet the name keeps 2026-12-31T23-59-58-007Z.
    const QDateTime local = QDateTime(QDate(2026, 12, 31), QTime(23, 59, 58, 7), Qt::UTC).toLocalTime();
    EXPECT_EQ(PrefsRecovery::quarantinePath(QStringLiteral("/d/preferences.json"), local),
        QStringLiteral("/d/preferences.json.corrupt-2026-12-31T23-59-58-007Z"));
}
