#include "app/egress/journal/egress_journal_paths.h"
#include "app/egress/journal/egress_journal_worker.h"
#include "tests/egress/egress_journal_sample.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace egress_journal_sample;

namespace {

class EgressJournalWorkerTest : public ::testing::Test {
protected:
    std::string intentPath() const { return m_dir.filePath(QStringLiteral("journal/transactional-egress-intent-v1.json")).toStdString(); }
    std::string selectedPath() const
    {
        return m_dir.filePath(QStringLiteral("journal/transactional-egress-selected-node-v1.json")).toStdString();
    }

    Json call(Json request)
    {
        const auto reply = egressJournalWorkerMain(request, EgressJournalWorkerContext { 1700000000000000, [](Duration) {} });
        return reply ? *reply : Json("no reply");
    }
    Json op(const char* operation, const char* key = nullptr, Json value = nullptr, std::optional<std::string> path = std::nullopt)
    {
        Json request = Json::object();
        request["operation"] = operation;
        request["path"] = path.value_or(intentPath());
        if (key)
            request[key] = std::move(value);
        return call(std::move(request));
    }
    Json replace(Json intent, const std::string& expected)
    {
        Json request = Json::object();
        request["operation"] = "replace";
        request["path"] = intentPath();
        request["intent"] = std::move(intent);
        request["expected_operation_id"] = expected;
        return call(std::move(request));
    }
    // The operation ids and phases of the ledger, in order.
    std::vector<std::string> ledger()
    {
        const Json reply = op("read");
        if (reply.value("ok", false) != true)
            return { "<read failed: " + compactJsonStd(reply) + ">" };
        std::vector<std::string> out;
        for (const Json& entry : reply["result"])
            out.push_back(entry["operation_id"].get<std::string>() + ":" + entry["phase"].get<std::string>());
        return out;
    }
    QByteArray intentBytes() const
    {
        QFile file(QString::fromStdString(intentPath()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    }

    static Json ok() { return Json::parse(R"({"ok":true,"result":null})"); }
    static Json failure(const char* type, const std::string& message)
    {
        Json reply = Json::object();
        reply["ok"] = false;
        reply["type"] = type;
        reply["message"] = message;
        return reply;
    }

    QTemporaryDir m_tmp; // before the members that name it
    QDir m_dir { m_tmp.path() };
};

TEST_F(EgressJournalWorkerTest, WriteNewAppendsPendingIntentsUpTo32)
{
    EXPECT_EQ(op("read"), Json::parse(R"({"ok":true,"result":[]})"));
    EXPECT_EQ(op("write_new", "intent", intentJson("pending", "op-0")), ok());
    const QByteArray afterFirst = intentBytes();

    EXPECT_EQ(
        op("write_new", "intent", intentJson("pending", "op-0")), failure("state", "StateError: duplicate egress intent operation_id"));
    EXPECT_EQ(intentBytes(), afterFirst);
    EXPECT_EQ(op("write_new", "intent", intentJson("armed", "op-x")),
        failure("state", "StateError: new egress intent must start in pending phase"));

    for (int i = 1; i < 32; ++i)
        ASSERT_EQ(op("write_new", "intent", intentJson("pending", "op-" + std::to_string(i))), ok()) << i;
    EXPECT_EQ(op("write_new", "intent", intentJson("pending", "op-32")), failure("state", "StateError: egress intent ledger is full"));
    ASSERT_EQ(ledger().size(), 32u);
    EXPECT_EQ(ledger().front(), "op-0:pending");
}

TEST_F(EgressJournalWorkerTest, ReplaceKeepsTheEntrysPlaceAndRefusesAnotherIdentity)
{
    for (const char* id : { "op-a", "op-b", "op-c" })
        ASSERT_EQ(op("write_new", "intent", intentJson("pending", id)), ok());
    const std::string mismatch = "StateError: egress intent replacement identity mismatch";

    Json otherScope = intentJson("armed", "op-b");
    otherScope["scope_id"] = "sha256:" + std::string(64, '0');
    Json otherDial = intentJson("armed", "op-b");
    otherDial["dial_address"] = "198.51.100.1";
    EXPECT_EQ(replace(intentJson("armed", "op-z"), "op-z"), failure("state", mismatch));
    EXPECT_EQ(replace(intentJson("armed", "op-b"), "op-a"), failure("state", mismatch));
    EXPECT_EQ(replace(otherScope, "op-b"), failure("state", mismatch));
    EXPECT_EQ(replace(otherDial, "op-b"), failure("state", mismatch));

    EXPECT_EQ(replace(intentJson("armed", "op-b"), "op-b"), ok());
    EXPECT_EQ(replace(intentJson("applied", "op-b"), "op-b"), failure("state", mismatch));
    EXPECT_EQ(replace(intentJson("committed", "op-b"), "op-b"), ok());
    EXPECT_EQ(ledger(), (std::vector<std::string> { "op-a:pending", "op-b:committed", "op-c:pending" }));

    Json request = Json::parse(R"({"operation":"replace"})");
    request["path"] = intentPath();
    request["intent"] = intentJson("applied", "op-b");
    EXPECT_EQ(call(request), failure("format", "FormatException: invalid journal replace request"));
}

TEST_F(EgressJournalWorkerTest, RemoveTakesOnlyTheSameEntryAndTheLastTakesTheFile)
{
    ASSERT_EQ(op("write_new", "intent", intentJson("pending", "op-a")), ok());
    ASSERT_EQ(op("write_new", "intent", intentJson("pending", "op-b")), ok());
    const std::string different = "StateError: refusing to clear a different egress intent";
    EXPECT_EQ(op("remove", "intent", intentJson("armed", "op-a")), failure("state", different));
    EXPECT_EQ(op("remove", "intent", intentJson("pending", "op-z")), failure("state", different));

    EXPECT_EQ(op("remove", "intent", intentJson("pending", "op-a")), ok());
    EXPECT_EQ(ledger(), std::vector<std::string> { "op-b:pending" });
    EXPECT_EQ(op("remove", "intent", intentJson("pending", "op-b")), ok());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(intentPath())));
    EXPECT_EQ(ledger(), std::vector<std::string>());
}

TEST_F(EgressJournalWorkerTest, AnEmptyLedgerFileLeftByACrashNoLongerBlocksWrites)
{
    ASSERT_EQ(op("read"), Json::parse(R"({"ok":true,"result":[]})"));
    QFile empty(QString::fromStdString(intentPath()));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly | QIODevice::Truncate));
    empty.close();

    const Json reply = op("write_new", "intent", intentJson("pending", "op-a"));
    EXPECT_EQ(reply["ok"], true);
    ASSERT_EQ(reply.value("quarantined", Json::array()).size(), 1u);
    const QString aside = QString::fromStdString(reply["quarantined"][0].get<std::string>());
    EXPECT_TRUE(aside.startsWith(QStringLiteral("transactional-egress-intent-v1.json."))) << aside.toStdString();
    EXPECT_TRUE(aside.endsWith(QStringLiteral(".quarantined"))) << aside.toStdString();
    EXPECT_TRUE(QFile::exists(m_dir.filePath(QStringLiteral("journal/")) + aside));
    EXPECT_EQ(ledger(), std::vector<std::string> { "op-a:pending" });
}

TEST_F(EgressJournalWorkerTest, TheSelectedNodeRecordIsWrittenReadAndRemovedOnlyWhenUnchanged)
{
    const std::string path = selectedPath();
    const std::string changed = "StateError: selected-node record changed before removal";
    EXPECT_EQ(op("selected_read", nullptr, nullptr, path), Json::parse(R"({"ok":true,"result":null})"));
    EXPECT_EQ(op("selected_remove", "record", recordJson(), path), failure("state", changed));

    EXPECT_EQ(op("selected_write", "record", recordJson(), path), ok());
    const Json read = op("selected_read", nullptr, nullptr, path);
    EXPECT_EQ(compactJsonStd(read["result"]), compactJsonStd(recordJson()));
    EXPECT_EQ(op("selected_remove", "record", recordJson(std::string(64, '1')), path), failure("state", changed));
    EXPECT_EQ(op("selected_remove", "record", recordJson(), path), ok());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));

    Json bad = recordJson();
    bad["scope_id"] = "sha256:x";
    EXPECT_EQ(op("selected_write", "record", bad, path), failure("format", "FormatException: invalid selected-node scope_id"));
}

TEST_F(EgressJournalWorkerTest, MalformedRequestsAndFilesGetTypedReplies)
{
    EXPECT_EQ(call(Json::parse(R"({"operation":"write_new"})")), failure("format", "FormatException: invalid journal worker request"));
    EXPECT_EQ(call(Json::parse(R"({"operation":"read"})"))["type"], "other");
    EXPECT_EQ(op("compact"), failure("format", "FormatException: unknown journal worker operation"));
    EXPECT_EQ(call(Json::array()), Json("no reply"));

    ASSERT_EQ(op("read")["ok"], true);
    QFile file(QString::fromStdString(intentPath()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"schema_version":1,"entries":[],"more":[]})");
    file.close();
    EXPECT_EQ(op("read"), failure("format", "FormatException: unsupported egress intent ledger schema"));

    // A file-system failure names its path.
    const std::string blocked = m_dir.filePath(QStringLiteral("file")).toStdString();
    QFile plain(QString::fromStdString(blocked));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const Json reply = op("read", nullptr, nullptr, blocked + "/transactional-egress-intent-v1.json");
    EXPECT_EQ(reply["type"], "filesystem");
    EXPECT_EQ(reply["path"], blocked);
    EXPECT_NE(reply["message"].get<std::string>().find("transactional egress path component is not a directory"), std::string::npos);
}

TEST(EgressJournalPathsTest, BothFilesLiveInThePrivateDirectoryUnderTheApplicationData)
{
    EXPECT_EQ(EgressJournalPaths::directory(QStringLiteral("/home/u/.local/share/Velmora")),
        QStringLiteral("/home/u/.local/share/Velmora/zyn-rt/transactional-egress"));
    EXPECT_EQ(EgressJournalPaths::intentFile(QStringLiteral("/d")),
        QStringLiteral("/d/zyn-rt/transactional-egress/transactional-egress-intent-v1.json"));
    EXPECT_EQ(EgressJournalPaths::selectedNodeFile(QStringLiteral("/d")),
        QStringLiteral("/d/zyn-rt/transactional-egress/transactional-egress-selected-node-v1.json"));
    EXPECT_EQ(EgressJournalPaths::intentFile(QString()), QString());
}

} // namespace
