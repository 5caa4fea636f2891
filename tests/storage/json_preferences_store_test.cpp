#include "app/platform/json_preferences_store.h"
#include "tests/support/await_task.h"
#include "tests/support/child_process.h"
#include "tests/support/ended_process.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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
    // Every write runs on a worker: the answer comes with it.
    static bool written(const Future<bool>& answer) { return awaitFuture(answer); }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(JsonPreferencesStoreTest, ValuesKeepTheirTypesThroughTheFile)
{
    auto store = JsonPreferencesStore::open(filePath());
    EXPECT_TRUE(store->keys().isEmpty());
    EXPECT_TRUE(written(store->setString(QStringLiteral("s"), QStringLiteral("héllo"))));
    EXPECT_TRUE(written(store->setBool(QStringLiteral("b"), false)));
    EXPECT_TRUE(written(store->setInt(QStringLiteral("i"), 9007199254740993LL)));
    EXPECT_TRUE(written(store->setDouble(QStringLiteral("d"), 2.0)));
    EXPECT_TRUE(written(store->setStringList(QStringLiteral("l"), { QStringLiteral("a"), QString() })));
    EXPECT_TRUE(written(store->setStringList(QStringLiteral("empty"), {})));

    auto reopened = JsonPreferencesStore::open(filePath());
    EXPECT_EQ(reopened->getString(QStringLiteral("s")), QStringLiteral("héllo"));
    EXPECT_EQ(reopened->getBool(QStringLiteral("b")), false);
    EXPECT_EQ(reopened->getInt(QStringLiteral("i")), 9007199254740993LL);
    EXPECT_EQ(reopened->getDouble(QStringLiteral("d")), 2.0);
    EXPECT_EQ(reopened->getStringList(QStringLiteral("l")), (QStringList { QStringLiteral("a"), QString() }));
    EXPECT_EQ(reopened->getStringList(QStringLiteral("empty")), QStringList());
    EXPECT_EQ(reopened->getString(QStringLiteral("absent")), std::nullopt);

    EXPECT_TRUE(written(reopened->remove(QStringLiteral("s"))));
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
    EXPECT_TRUE(written(store->setBool(QStringLiteral("b"), true)));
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
    ASSERT_TRUE(written(store->setString(QStringLiteral("s"), value)));
    ASSERT_TRUE(written(store->setStringList(QStringLiteral("l"), { value })));
    auto reopened = JsonPreferencesStore::open(filePath());
    EXPECT_EQ(reopened->getString(QStringLiteral("s")), value);
    EXPECT_EQ(reopened->getStringList(QStringLiteral("l")), QStringList { value });
}

TEST_F(JsonPreferencesStoreTest, FileIsOwnerOnlyAndNoTemporaryIsLeft)
{
    auto store = JsonPreferencesStore::open(filePath());
    ASSERT_TRUE(written(store->setString(QStringLiteral("k"), QStringLiteral("v"))));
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
    EXPECT_FALSE(written(store->setString(QStringLiteral("k"), QStringLiteral("v"))));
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
    EXPECT_TRUE(written(store->setString(QStringLiteral("k"), QStringLiteral("v"))));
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
        EXPECT_FALSE(written(store->setString(QStringLiteral("k"), QStringLiteral("v")))) << c.fail;
        EXPECT_EQ(steps, c.steps) << c.fail;
        EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("preferences.json") })
            << c.fail << ": nothing but the old file remains";
        EXPECT_EQ(readFile(), QByteArray(R"({"old":"1"})")) << c.fail;
    }
}

namespace {

// Holds the worker inside the next write's data step until opened, so that a test can make
// changes while a write is known to be running.
struct WriteGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool entered = false;
    bool open = false;

    void pass()
    {
        std::unique_lock lock(mutex);
        if (!armed)
            return;
        armed = false;
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void waitUntilEntered()
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [this] { return entered; }));
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// The real file operations; the data step records its thread, passes the gate and refuses
// the writes numbered in failing (counted from 1).
JsonPreferencesStore::FileOps gatedOps(WriteGate* gate, QList<std::thread::id>* threads, std::mutex* threadsMutex, QList<int> failing = {})
{
    JsonPreferencesStore::FileOps ops = JsonPreferencesStore::FileOps::real();
    auto count = std::make_shared<int>(0);
    ops.write = [=, real = ops.write](int fd, const QByteArray& bytes) {
        {
            std::lock_guard lock(*threadsMutex);
            threads->append(std::this_thread::get_id());
        }
        gate->pass();
        if (failing.contains(++*count)) {
            errno = ENOSPC;
            return false;
        }
        return real(fd, bytes);
    };
    return ops;
}

} // namespace

TEST_F(JsonPreferencesStoreTest, EveryWriteRunsOnAWorkerAndReadsSeeTheChangeAtOnce)
{
    writeFile(R"({"old":"1"})");
    WriteGate gate;
    gate.armed = true;
    QList<std::thread::id> threads;
    std::mutex threadsMutex;
    auto store = JsonPreferencesStore::open(filePath(), gatedOps(&gate, &threads, &threadsMutex));
    const Future<bool> answer = store->setBool(QStringLiteral("tiny"), true);
    EXPECT_EQ(store->getBool(QStringLiteral("tiny")), true) << "memory changes before the write";
    gate.waitUntilEntered();
    EXPECT_FALSE(answer.isReady());
    EXPECT_EQ(readFile(), QByteArray(R"({"old":"1"})")) << "the calling thread did not wait for the file";
    gate.release();
    EXPECT_TRUE(written(answer));
    EXPECT_EQ(readFile(), QByteArray(R"({"old":"1","tiny":true})"));
    std::lock_guard lock(threadsMutex);
    ASSERT_EQ(threads.size(), 1);
    EXPECT_NE(threads.first(), std::this_thread::get_id());
}

TEST_F(JsonPreferencesStoreTest, ChangesMadeWhileAWriteRunsAreWrittenTogetherInOrderByTheNextOne)
{
    WriteGate gate;
    gate.armed = true;
    QList<std::thread::id> threads;
    std::mutex threadsMutex;
    auto store = JsonPreferencesStore::open(filePath(), gatedOps(&gate, &threads, &threadsMutex));
    const Future<bool> first = store->setInt(QStringLiteral("count"), 1);
    gate.waitUntilEntered();
    const Future<bool> second = store->setInt(QStringLiteral("count"), 2);
    const Future<bool> third = store->setBool(QStringLiteral("flag"), true);
    const Future<bool> fourth = store->remove(QStringLiteral("absent"));
    const Future<bool> fifth = store->setInt(QStringLiteral("count"), 3);
    gate.release();
    for (const Future<bool>& answer : { first, second, third, fourth, fifth })
        EXPECT_TRUE(written(answer));
    {
        std::lock_guard lock(threadsMutex);
        EXPECT_EQ(threads.size(), 2) << "one write for the first change, one for the four after it";
    }
    EXPECT_EQ(readFile(), QByteArray(R"({"count":3,"flag":true})"));
}

TEST_F(JsonPreferencesStoreTest, EachAnswerReportsTheWriteThatCarriedIt)
{
    writeFile(R"({"old":"1"})");
    WriteGate gate;
    gate.armed = true;
    QList<std::thread::id> threads;
    std::mutex threadsMutex;
    // The second write runs out of space; the first and the third reach the disk.
    auto store = JsonPreferencesStore::open(filePath(), gatedOps(&gate, &threads, &threadsMutex, { 2 }));
    QStringList failures;
    store->setWriteFailureHandler([&](const QString& file, const QString& error) { failures << file + QStringLiteral(": ") + error; });
    const Future<bool> first = store->setString(QStringLiteral("a"), QStringLiteral("1"));
    gate.waitUntilEntered();
    const Future<bool> second = store->setString(QStringLiteral("b"), QStringLiteral("2"));
    const Future<bool> alsoSecond = store->setString(QStringLiteral("c"), QStringLiteral("3"));
    gate.release();
    EXPECT_TRUE(written(first));
    EXPECT_FALSE(written(second));
    EXPECT_FALSE(written(alsoSecond));
    EXPECT_EQ(failures, QStringList { filePath() + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(ENOSPC)) });
    EXPECT_EQ(readFile(), QByteArray(R"({"old":"1","a":"1"})")) << "a failed write keeps the file before it";
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("preferences.json") });
    EXPECT_EQ(store->getString(QStringLiteral("c")), QStringLiteral("3"));

    const Future<bool> third = store->setString(QStringLiteral("d"), QStringLiteral("4"));
    EXPECT_TRUE(written(third));
    EXPECT_EQ(readFile(), QByteArray(R"({"old":"1","a":"1","b":"2","c":"3","d":"4"})"));
}

TEST_F(JsonPreferencesStoreTest, AReloadAndTheEndOfTheApplicationWaitForARunningWrite)
{
    auto store = JsonPreferencesStore::open(filePath());
    const Future<bool> running = store->setString(QStringLiteral("k"), QStringLiteral("v"));
    ASSERT_FALSE(running.isReady());
    // Read back from the disk at once: the write it waited for must be there.
    ASSERT_NO_THROW(store->reload().result());
    EXPECT_EQ(store->getString(QStringLiteral("k")), QStringLiteral("v"));
    ASSERT_TRUE(running.isReady());
    EXPECT_TRUE(running.result());

    store->setString(QStringLiteral("k"), QStringLiteral("v2"));
    store->setString(QStringLiteral("last"), QStringLiteral("word")); // waits for the write before it
    store->flushAtExit();
    EXPECT_EQ(readFile(), QByteArray(R"({"k":"v2","last":"word"})"));
}

// The application's end as a user's quit reaches it: the application object goes, its
// clean-up runs, and the process ends. What was set just before is on the disk, and so is a
// change made once the application is gone.
TEST_F(JsonPreferencesStoreTest, ChangesMadeInTheLastMomentsAreOnDiskAfterTheApplicationEnds)
{
    // A forked child has none of the worker pool's threads: fork with none running.
    workerPool().waitForDone();
    testsupport::ChildProcess child([this] {
        auto store = JsonPreferencesStore::open(filePath());
        store->setString(QStringLiteral("first"), QStringLiteral("1"));
        store->setString(QStringLiteral("last"), QStringLiteral("2"));
        QCoreApplication::instance()->~QCoreApplication(); // the child never returns to main
        const Future<bool> after = store->setString(QStringLiteral("after"), QStringLiteral("3"));
        return after.isReady() && after.result() ? 0 : 3;
    });
    ASSERT_EQ(testsupport::ChildProcess::exitCode(child.wait(std::chrono::seconds(20))), 0);
    EXPECT_EQ(readFile(), QByteArray(R"({"first":"1","last":"2","after":"3"})"));
}

QString repeated(const QString& piece, qsizetype length)
{
    QString text;
    text.reserve(length);
    while (text.size() < length)
        text += piece;
    text.truncate(length);
    return text;
}

// A text of 65,536 characters or more, all of them Latin-1, is kept as one byte a character;
// every other comes back as it went in, through the file, a reopening and a further write.
TEST_F(JsonPreferencesStoreTest, LongTextsComeBackExactlyAndTheLatin1OnesAreKeptAsBytes)
{
    QString everyLatin1;
    for (int c = 0; c < 256; ++c)
        everyLatin1 += QChar(c);
    const struct {
        const char* name;
        QString text;
        bool asBytes;
    } cases[] = {
        { "base64, as a sealed snapshot", QStringLiteral("ENCv3:") + repeated(QStringLiteral("AbC+/09="), 70000), true },
        { "exactly long", repeated(QStringLiteral("x"), 65536), true },
        { "one character short of long", repeated(QStringLiteral("x"), 65535), false },
        { "a character beyond Latin-1 at the end", repeated(QStringLiteral("é"), 70000) + QChar(0x0101), false },
        { "a character beyond Latin-1 at the start", QStringLiteral("✓") + repeated(QStringLiteral("ab"), 70000), false },
        { "a character outside the BMP", repeated(QStringLiteral("ÿ"), 70000) + QStringLiteral("😀"), false },
        // Last: its file is looked at below.
        { "every Latin-1 character, escaped ones included", repeated(everyLatin1, 70000), true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(filePath());
        auto store = JsonPreferencesStore::open(filePath());
        ASSERT_TRUE(written(store->setString(QStringLiteral("small"), QStringLiteral("s"))));
        ASSERT_TRUE(written(store->setString(QStringLiteral("long"), c.text)));
        // The compact writer's text of the same object, byte for byte.
        QByteArray file = R"({"small":"s","long":)";
        appendCompactJsonString(file, c.text);
        file += '}';
        EXPECT_EQ(readFile(), file);
        EXPECT_EQ(store->getString(QStringLiteral("long")), c.text);
        EXPECT_EQ(store->rawValue(QStringLiteral("long")), Json(c.text.toStdString()));
        EXPECT_EQ(store->latin1Text(QStringLiteral("long")).has_value(), c.asBytes);

        auto reopened = JsonPreferencesStore::open(filePath());
        EXPECT_EQ(reopened->getString(QStringLiteral("long")), c.text);
        EXPECT_EQ(reopened->rawValue(QStringLiteral("long")), Json(c.text.toStdString()));
        EXPECT_EQ(reopened->latin1Text(QStringLiteral("long")).has_value(), c.asBytes);
        ASSERT_TRUE(written(reopened->setBool(QStringLiteral("flag"), true)));
        file.chop(1);
        file += R"(,"flag":true})";
        EXPECT_EQ(readFile(), file);
    }
    // The last file: the escapes as the compact writer prints them, the upper half as UTF-8.
    EXPECT_TRUE(readFile().contains("\\u0000\\u0001"));
    EXPECT_TRUE(readFile().contains("\\b\\t\\n\\u000b\\f\\r\\u000e"));
    EXPECT_TRUE(readFile().contains(" !\\\"#"));
    EXPECT_TRUE(readFile().contains("/0"));
    EXPECT_TRUE(readFile().contains("[\\\\]"));
    EXPECT_TRUE(readFile().contains("\x7f\xc2\x80\xc2\x81"));
    EXPECT_TRUE(readFile().contains("\xc3\xbe\xc3\xbf\\u0000"));
}

TEST_F(JsonPreferencesStoreTest, ALongTextChangedWhileItsWriteRunsKeepsItsNewValue)
{
    WriteGate gate;
    QList<std::thread::id> threads;
    std::mutex threadsMutex;
    auto store = JsonPreferencesStore::open(filePath(), gatedOps(&gate, &threads, &threadsMutex));
    const QString first = repeated(QStringLiteral("a"), 70000);
    const QString second = repeated(QStringLiteral("b"), 70000);
    gate.armed = true;
    const Future<bool> writingFirst = store->setString(QStringLiteral("long"), first);
    const Future<bool> writingGone = store->setString(QStringLiteral("gone"), first);
    gate.waitUntilEntered(); // the worker has made both texts' bytes
    const Future<bool> writingSecond = store->setString(QStringLiteral("long"), second);
    const Future<bool> removing = store->remove(QStringLiteral("gone"));
    gate.release();
    ASSERT_TRUE(written(writingFirst));
    ASSERT_TRUE(written(writingGone));
    EXPECT_EQ(store->getString(QStringLiteral("long")), second) << "the first text's bytes do not replace the second";
    EXPECT_FALSE(store->contains(QStringLiteral("gone")));
    ASSERT_TRUE(written(writingSecond));
    ASSERT_TRUE(written(removing));
    EXPECT_EQ(store->getString(QStringLiteral("long")), second);
    EXPECT_EQ(store->latin1Text(QStringLiteral("long")), second.toLatin1());
    EXPECT_EQ(readFile(), R"({"long":")" + second.toLatin1() + R"("})");
}

// A name of the file's temporaries: its writer's process id and six more characters.
QString temporaryOf(qint64 pid, const char* rest)
{
    return QStringLiteral("preferences.json.tmp-") + QString::number(pid) + QLatin1Char('-') + QLatin1String(rest);
}

void makeOld(const QString& path)
{
    const QDateTime twoHoursAgo = QDateTime::currentDateTimeUtc().addSecs(-7200);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(twoHoursAgo, QFileDevice::FileModificationTime));
}

TEST_F(JsonPreferencesStoreTest, OpeningRemovesTheTemporaryFilesOfEndedWritersOfItsOwnFileOnly)
{
    writeFile(R"({"k":"v"})");
    const qint64 ended = endedProcessId();
    // An ended writer's, one of this process's (no store here writes the file), and one of an
    // earlier build without a writer's id that nothing touched for two hours.
    const QStringList stale { temporaryOf(ended, "AbC123"), temporaryOf(::getpid(), "Own123"),
        QStringLiteral("preferences.json.tmp-Old123") };
    // A live writer's (another instance's), a fresh one of an earlier build, and others' names.
    const QStringList kept { temporaryOf(::getppid(), "Live12"), QStringLiteral("preferences.json.tmp-AbC123"),
        QStringLiteral("preferences.json.tmp-AbC12"), QStringLiteral("preferences.json.tmp-Ab.123"),
        QStringLiteral("other.json.tmp-AbC123"), QStringLiteral("preferences.json.bak"), QStringLiteral("xpreferences.json.tmp-AbC123") };
    for (const QString& name : stale + kept)
        ::writeFile(QDir(m_dir.path()).filePath(name), "{}");
    makeOld(QDir(m_dir.path()).filePath(QStringLiteral("preferences.json.tmp-Old123")));
    ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("inner")));
    ::writeFile(QDir(m_dir.path()).filePath(QStringLiteral("inner/") + temporaryOf(ended, "AbC123")), "{}");

    auto store = JsonPreferencesStore::open(filePath());
    EXPECT_EQ(store->getString(QStringLiteral("k")), QStringLiteral("v"));
    QStringList expected = kept;
    expected << QStringLiteral("preferences.json");
    expected.sort();
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files, QDir::Name), expected);
    EXPECT_TRUE(QFileInfo::exists(QDir(m_dir.path()).filePath(QStringLiteral("inner/") + temporaryOf(ended, "AbC123"))));

    // While a store of this process is open on the file, its temporary file is not stale.
    const QString ownWrite = QDir(m_dir.path()).filePath(temporaryOf(::getpid(), "Xyz789"));
    ::writeFile(ownWrite, "{}");
    auto second = JsonPreferencesStore::open(filePath());
    EXPECT_TRUE(QFileInfo::exists(ownWrite));
}

// A writer killed (kill -9) inside its write leaves its temporary file; another instance's open
// leaves it while that writer lives and removes it once the writer is gone.
TEST_F(JsonPreferencesStoreTest, AWriteKilledHalfWayLeavesATemporaryFileTheNextOpenRemoves)
{
    writeFile(R"({"k":"v"})");
    workerPool().waitForDone(); // a forked child has none of the worker pool's threads
    testsupport::ChildProcess writer([this] {
        JsonPreferencesStore::FileOps ops = JsonPreferencesStore::FileOps::real();
        ops.write = [](int, const QByteArray&) {
            for (;;)
                ::pause(); // inside the write until killed
            return false;
        };
        auto store = JsonPreferencesStore::open(filePath(), ops);
        const Future<bool> writing = store->setString(QStringLiteral("k"), QStringLiteral("w"));
        for (;;)
            ::pause();
        return writing.isReady() ? 1 : 2;
    });
    const QString temporary = QDir(m_dir.path()).filePath(temporaryOf(writer.pid(), "*"));
    auto temporaries = [this, &writer] { return QDir(m_dir.path()).entryList({ temporaryOf(writer.pid(), "*") }, QDir::Files); };
    QDeadlineTimer until(20000);
    while (temporaries().isEmpty() && !until.hasExpired())
        QThread::msleep(10);
    ASSERT_EQ(temporaries().size(), 1) << temporary.toStdString();

    // Another instance opens the file while the writer is inside its write.
    auto other = JsonPreferencesStore::open(filePath());
    EXPECT_EQ(temporaries().size(), 1) << "a live writer's temporary file was removed";
    other.reset();

    ::kill(writer.pid(), SIGKILL);
    writer.wait(std::chrono::seconds(20));
    ASSERT_EQ(temporaries().size(), 1);
    EXPECT_EQ(readFile(), QByteArray(R"({"k":"v"})")) << "the file is the one before the killed write";
    auto next = JsonPreferencesStore::open(filePath());
    EXPECT_TRUE(temporaries().isEmpty());
    EXPECT_EQ(next->getString(QStringLiteral("k")), QStringLiteral("v"));
}
