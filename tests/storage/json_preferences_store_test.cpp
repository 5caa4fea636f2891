#include "app/platform/json_preferences_store.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

class JsonPreferencesStoreTest : public ::testing::Test {
protected:
    QString filePath() const { return QDir(m_dir.path()).filePath(QStringLiteral("preferences.json")); }
    void writeFile(const QByteArray& bytes) const
    {
        QFile file(filePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    QByteArray readFile() const
    {
        QFile file(filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(JsonPreferencesStoreTest, ValuesKeepTheirTypesThroughTheFile)
{
    auto store = JsonPreferencesStore::open(filePath());
    EXPECT_TRUE(store->keys().isEmpty());
    EXPECT_TRUE(store->setString(QStringLiteral("s"), QStringLiteral("héllo")).result());
    EXPECT_TRUE(store->setBool(QStringLiteral("b"), false).result());
    EXPECT_TRUE(store->setInt(QStringLiteral("i"), 9007199254740993LL).result());
    EXPECT_TRUE(store->setDouble(QStringLiteral("d"), 2.0).result());
    EXPECT_TRUE(store->setStringList(QStringLiteral("l"), { QStringLiteral("a"), QString() }).result());
    EXPECT_TRUE(store->setStringList(QStringLiteral("empty"), {}).result());

    auto reopened = JsonPreferencesStore::open(filePath());
    EXPECT_EQ(reopened->getString(QStringLiteral("s")), QStringLiteral("héllo"));
    EXPECT_EQ(reopened->getBool(QStringLiteral("b")), false);
    EXPECT_EQ(reopened->getInt(QStringLiteral("i")), 9007199254740993LL);
    EXPECT_EQ(reopened->getDouble(QStringLiteral("d")), 2.0);
    EXPECT_EQ(reopened->getStringList(QStringLiteral("l")), (QStringList { QStringLiteral("a"), QString() }));
    EXPECT_EQ(reopened->getStringList(QStringLiteral("empty")), QStringList());
    EXPECT_EQ(reopened->getString(QStringLiteral("absent")), std::nullopt);

    EXPECT_TRUE(reopened->remove(QStringLiteral("s")).result());
    EXPECT_FALSE(JsonPreferencesStore::open(filePath())->contains(QStringLiteral("s")));
}

TEST_F(JsonPreferencesStoreTest, TypedReadsFailOnAnotherType)
{
    writeFile(R"({"text":"1","flag":true,"int":1,"real":1.5,"list":["a"],"mixed":["a",1],"obj":{}})");
    auto store = JsonPreferencesStore::open(filePath());
    struct Case {
        const char* key;
        std::function<void()> read;
    };
    const Case cases[] = {
        { "int as text", [&] { store->getString(QStringLiteral("int")); } },
        { "text as bool", [&] { store->getBool(QStringLiteral("text")); } },
        { "real as int", [&] { store->getInt(QStringLiteral("real")); } },
        { "int as real", [&] { store->getDouble(QStringLiteral("int")); } },
        { "flag as list", [&] { store->getStringList(QStringLiteral("flag")); } },
        { "mixed array as list", [&] { store->getStringList(QStringLiteral("mixed")); } },
        { "object as text", [&] { store->getString(QStringLiteral("obj")); } },
    };
    for (const Case& c : cases)
        EXPECT_THROW(c.read(), PreferenceTypeError) << c.key;
    EXPECT_TRUE(store->contains(QStringLiteral("obj")));
    EXPECT_EQ(store->value(QStringLiteral("obj")), std::nullopt);
}

TEST_F(JsonPreferencesStoreTest, MembersOfOtherTypesSurviveAWrite)
{
    writeFile(R"({"obj":{"k":[1,2]},"n":null})");
    auto store = JsonPreferencesStore::open(filePath());
    EXPECT_TRUE(store->setBool(QStringLiteral("b"), true).result());
    EXPECT_EQ(readFile(), QByteArray(R"({"obj":{"k":[1,2]},"n":null,"b":true})"));
}

TEST_F(JsonPreferencesStoreTest, RawValuesAreTheMembersAsStored)
{
    writeFile(R"({"obj":{"k":[1,2]},"n":null,"mixed":[1,"a"],"s":"text"})");
    auto store = JsonPreferencesStore::open(filePath());
    EXPECT_EQ(store->rawValue(QStringLiteral("obj")), (Json { { "k", { 1, 2 } } }));
    EXPECT_EQ(store->rawValue(QStringLiteral("n")), Json(nullptr));
    EXPECT_EQ(store->rawValue(QStringLiteral("mixed")), Json::array({ 1, "a" }));
    EXPECT_EQ(store->rawValue(QStringLiteral("s")), Json("text"));
    EXPECT_EQ(store->rawValue(QStringLiteral("missing")), std::nullopt);
}

TEST_F(JsonPreferencesStoreTest, ALeadingByteOrderMarkOfATextIsKept)
{
    const QString value = QChar(0xFEFF) + QStringLiteral("value");
    auto store = JsonPreferencesStore::open(filePath());
    ASSERT_TRUE(store->setString(QStringLiteral("s"), value).result());
    ASSERT_TRUE(store->setStringList(QStringLiteral("l"), { value }).result());
    auto reopened = JsonPreferencesStore::open(filePath());
    EXPECT_EQ(reopened->getString(QStringLiteral("s")), value);
    EXPECT_EQ(reopened->getStringList(QStringLiteral("l")), QStringList { value });
}

TEST_F(JsonPreferencesStoreTest, FileIsOwnerOnlyAndNoTemporaryIsLeft)
{
    auto store = JsonPreferencesStore::open(filePath());
    ASSERT_TRUE(store->setString(QStringLiteral("k"), QStringLiteral("v")).result());
    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(filePath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("preferences.json") });
}

TEST_F(JsonPreferencesStoreTest, UnparseableFilesFailWithAFormatError)
{
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    const struct {
        const char* name;
        QByteArray bytes;
        const char* problem;
    } cases[] = {
        { "empty", QByteArray(), "the file is empty" },
        { "byte order mark", QByteArray("\xEF\xBB\xBF{}"), "the file begins with a byte order mark" },
        { "not UTF-8", QByteArray("{\"a\":\"\xC3\x28\"}"), "the file is not valid UTF-8" },
        { "an encoded surrogate", QByteArray("{\"a\":\"\xED\xA0\x80\"}"), "the file is not valid UTF-8" },
        { "not UTF-8 and not JSON", QByteArray("{\"a\":\xFF"), "the file is not valid UTF-8" },
        { "not JSON", QByteArray("{\"a\":"), "the file is not JSON" },
        { "array", QByteArray("[1,2]"), "the file's JSON is not an object" },
        { "deep member, then another", "{\"a\":" + deep + ",\"b\":1}", "the file is not JSON" },
        { "deep member last", "{\"b\":1,\"a\":" + deep + "}", "the file is not JSON" },
    };
    for (const auto& c : cases) {
        writeFile(c.bytes);
        EXPECT_EQ(JsonPreferencesStore::formatProblem(c.bytes), QString::fromLatin1(c.problem)) << c.name;
        EXPECT_THROW(JsonPreferencesStore::open(filePath()), PreferencesFormatError) << c.name;
    }
    // A noncharacter is well-formed UTF-8.
    EXPECT_EQ(JsonPreferencesStore::formatProblem("{\"a\":\"\xEF\xBF\xBE\"}"), std::nullopt);
}

TEST_F(JsonPreferencesStoreTest, ReloadReadsTheDiskAndKeepsMemoryOnAFormatError)
{
    writeFile(R"({"a":"1"})");
    auto store = JsonPreferencesStore::open(filePath());
    writeFile(R"({"a":"2"})");
    store->reload().result();
    EXPECT_EQ(store->getString(QStringLiteral("a")), QStringLiteral("2"));

    writeFile("not json");
    auto reload = store->reload();
    EXPECT_THROW(reload.result(), PreferencesFormatError);
    EXPECT_EQ(store->getString(QStringLiteral("a")), QStringLiteral("2"));
}

TEST_F(JsonPreferencesStoreTest, AWriteThatCannotReachTheDiskAnswersFalseAndHandsItsReasonToTheOpener)
{
    // A regular file where the directory should be: nothing can be created below it.
    QFile blocker(QDir(m_dir.path()).filePath(QStringLiteral("blocked")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = QDir(m_dir.path()).filePath(QStringLiteral("blocked/preferences.json"));
    auto store = JsonPreferencesStore::open(path);
    QStringList failures;
    store->setWriteFailureHandler([&](const QString& file, const QString& error) { failures << file + QStringLiteral(": ") + error; });
    EXPECT_FALSE(store->setString(QStringLiteral("k"), QStringLiteral("v")).result());
    EXPECT_EQ(store->getString(QStringLiteral("k")), QStringLiteral("v"));
    EXPECT_EQ(failures, QStringList { path + QStringLiteral(": cannot create ") + QDir(m_dir.path()).filePath(QStringLiteral("blocked")) });
}

namespace {

// The real file operations, each recorded by name; fail names the one that is refused.
JsonPreferencesStore::FileOps recordingOps(QStringList* steps, const QString& fail = {})
{
    const JsonPreferencesStore::FileOps real = JsonPreferencesStore::FileOps::real();
    JsonPreferencesStore::FileOps ops;
    ops.createTemporary = [=](QByteArray& pathTemplate) {
        *steps << QStringLiteral("create");
        return real.createTemporary(pathTemplate);
    };
    ops.write = [=](int fd, const QByteArray& bytes) {
        *steps << QStringLiteral("write");
        return fail != QLatin1String("write") && real.write(fd, bytes);
    };
    ops.sync = [=](int fd) {
        *steps << QStringLiteral("fsync");
        return fail != QLatin1String("fsync") && real.sync(fd);
    };
    ops.close = [=](int fd) {
        *steps << QStringLiteral("close");
        return real.close(fd);
    };
    ops.rename = [=](const QByteArray& from, const QByteArray& to) {
        *steps << QStringLiteral("rename");
        return fail != QLatin1String("rename") && real.rename(from, to);
    };
    ops.unlink = [=](const QByteArray& path) {
        *steps << QStringLiteral("unlink");
        return real.unlink(path);
    };
    ops.syncDirectory = [=](const QByteArray& directory) {
        *steps << QStringLiteral("fsync directory");
        return real.syncDirectory(directory);
    };
    return ops;
}

} // namespace

TEST_F(JsonPreferencesStoreTest, AWriteSyncsTheDataBeforeTheRenameAndTheFolderAfterIt)
{
    QStringList steps;
    auto store = JsonPreferencesStore::open(filePath(), recordingOps(&steps));
    EXPECT_TRUE(store->setString(QStringLiteral("k"), QStringLiteral("v")).result());
    EXPECT_EQ(steps,
        (QStringList { QStringLiteral("create"), QStringLiteral("write"), QStringLiteral("fsync"), QStringLiteral("close"),
            QStringLiteral("rename"), QStringLiteral("fsync directory") }));
    EXPECT_EQ(readFile(), QByteArray(R"({"k":"v"})"));
}

TEST_F(JsonPreferencesStoreTest, AFailedStepRemovesTheTemporaryFileAndKeepsTheOldOne)
{
    writeFile(R"({"old":"1"})");
    const struct {
        const char* fail;
        QStringList steps;
    } cases[] = {
        { "write", { QStringLiteral("create"), QStringLiteral("write"), QStringLiteral("close"), QStringLiteral("unlink") } },
        { "fsync",
            { QStringLiteral("create"), QStringLiteral("write"), QStringLiteral("fsync"), QStringLiteral("close"),
                QStringLiteral("unlink") } },
        { "rename",
            { QStringLiteral("create"), QStringLiteral("write"), QStringLiteral("fsync"), QStringLiteral("close"), QStringLiteral("rename"),
                QStringLiteral("unlink") } },
    };
    for (const auto& c : cases) {
        QStringList steps;
        auto store = JsonPreferencesStore::open(filePath(), recordingOps(&steps, QString::fromLatin1(c.fail)));
        EXPECT_FALSE(store->setString(QStringLiteral("k"), QStringLiteral("v")).result()) << c.fail;
        EXPECT_EQ(steps, c.steps) << c.fail;
        EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("preferences.json") })
            << c.fail << ": nothing but the old file remains";
        EXPECT_EQ(readFile(), QByteArray(R"({"old":"1"})")) << c.fail;
    }
}

TEST_F(JsonPreferencesStoreTest, UpToAQuarterMebicharacterOfTextAWriteIsDoneBeforeSetReturns)
{
    auto store = JsonPreferencesStore::open(filePath());
    const Future<bool> small = store->setString(QStringLiteral("big"), QString(262144, QLatin1Char('a')));
    ASSERT_TRUE(small.isReady());
    EXPECT_TRUE(small.result());

    const Future<bool> large = store->setString(QStringLiteral("big"), QString(262145, QLatin1Char('b')));
    EXPECT_FALSE(large.isReady()) << "over the limit the write goes to a worker";
    EXPECT_EQ(store->getString(QStringLiteral("big"))->size(), 262145) << "memory changes at once";
    ASSERT_TRUE(waitUntilReady(large));
    EXPECT_TRUE(large.result());
    EXPECT_EQ(JsonPreferencesStore::open(filePath())->getString(QStringLiteral("big")), QString(262145, QLatin1Char('b')));
}

TEST_F(JsonPreferencesStoreTest, ChangesMadeWhileALargeWriteRunsGoTogetherWithTheNextOne)
{
    QStringList steps;
    auto store = JsonPreferencesStore::open(filePath(), recordingOps(&steps));
    const QString snapshot(300000, QLatin1Char('s'));
    const Future<bool> first = store->setString(QStringLiteral("snapshot"), snapshot);
    const Future<bool> second = store->setBool(QStringLiteral("flag"), true);
    const Future<bool> third = store->remove(QStringLiteral("absent"));
    const Future<bool> fourth = store->setInt(QStringLiteral("count"), 3);
    for (const Future<bool>& answer : { first, second, third, fourth }) {
        ASSERT_TRUE(waitUntilReady(answer));
        EXPECT_TRUE(answer.result());
    }
    EXPECT_EQ(steps.count(QStringLiteral("rename")), 2) << "one write for the first change, one for the three after it";
    EXPECT_EQ(readFile(), QByteArray("{\"snapshot\":\"") + snapshot.toLatin1() + QByteArray("\",\"flag\":true,\"count\":3}"));
}

TEST_F(JsonPreferencesStoreTest, AFailedLargeWriteAnswersFalseAndKeepsTheOldFile)
{
    writeFile(R"({"old":"1"})");
    QStringList steps;
    auto store = JsonPreferencesStore::open(filePath(), recordingOps(&steps, QStringLiteral("rename")));
    QStringList failures;
    store->setWriteFailureHandler([&](const QString&, const QString& error) { failures << error; });
    const Future<bool> answer = store->setString(QStringLiteral("snapshot"), QString(300000, QLatin1Char('s')));
    ASSERT_TRUE(waitUntilReady(answer));
    EXPECT_FALSE(answer.result());
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.first().startsWith(QStringLiteral("rename: "))) << failures.first().toStdString();
    EXPECT_EQ(readFile(), QByteArray(R"({"old":"1"})"));
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("preferences.json") });
    EXPECT_TRUE(store->contains(QStringLiteral("snapshot")));
}

TEST_F(JsonPreferencesStoreTest, AReloadAndTheEndOfTheApplicationWaitForARunningWrite)
{
    auto store = JsonPreferencesStore::open(filePath());
    const QString snapshot(300000, QLatin1Char('s'));
    const Future<bool> running = store->setString(QStringLiteral("snapshot"), snapshot);
    ASSERT_FALSE(running.isReady());
    // Read back from the disk at once: the write it waited for must be there.
    ASSERT_NO_THROW(store->reload().result());
    EXPECT_EQ(store->getString(QStringLiteral("snapshot")), snapshot);
    ASSERT_TRUE(running.isReady());
    EXPECT_TRUE(running.result());

    store->setString(QStringLiteral("snapshot"), snapshot + QLatin1Char('!'));
    store->setString(QStringLiteral("last"), QStringLiteral("word")); // waits for the write before it
    store->flushAtExit();
    const auto reopened = JsonPreferencesStore::open(filePath());
    EXPECT_EQ(reopened->getString(QStringLiteral("snapshot")), snapshot + QLatin1Char('!'));
    EXPECT_EQ(reopened->getString(QStringLiteral("last")), QStringLiteral("word"));
}
