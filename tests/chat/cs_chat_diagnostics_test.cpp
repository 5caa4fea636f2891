// The diagnostics that open a support conversation: which values go, the node the page names
// first, the recent connections redacted and bounded at 8192 characters, and an empty context
// left out.

#include "app/support/cs_chat_diagnostics.h"
#include "tests/support/await_task.h"

#include <gtest/gtest.h>

namespace {

CsChatDiagnosticSources sources(CsChatConnectionFacts connection, std::optional<QString> flows)
{
    CsChatDiagnosticSources s;
    s.osVersion = [] { return std::optional<QString>(QStringLiteral("Debian GNU/Linux 12")); };
    s.networkType = [] { return std::optional<QString>(QStringLiteral("wifi")); };
    s.connection = [connection] { return connection; };
    s.recentFlows = [flows](int limit) {
        EXPECT_EQ(limit, 50);
        return Future<std::optional<QString>>::ready(flows);
    };
    return s;
}

// A flows text of exactly n characters that redaction leaves as it is.
QString flowsOf(qsizetype n)
{
    const QString head = QStringLiteral("{\"flows\":[\"");
    const QString tail = QStringLiteral("\"]}");
    return head + QString(n - head.size() - tail.size(), QLatin1Char('a')) + tail;
}

} // namespace

TEST(CsChatDiagnostics, AFailureAndTheCoresConnectionsMakeTheContext)
{
    CsChatConnectionFacts failure;
    failure.reason = QStringLiteral("core_start_timeout");
    failure.code = QStringLiteral("TW-C104");
    failure.message = QStringLiteral("start timed out");
    failure.nodeName = QStringLiteral("Failed Node");
    failure.failedAt = QDateTime::fromMSecsSinceEpoch(1700000000999, Qt::UTC);
    failure.status = QStringLiteral("connected");
    const QString flows = QStringLiteral("{\"flows\":[{\"host\":\"10.1.2.3\",\"url\":\"https://example.test/x\"}]}");
    const CsChatOpenFacts facts = awaitTaskReal(collectCsChatOpenFacts(sources(failure, flows), QStringLiteral("Tokyo 01")));
    EXPECT_EQ(facts.node, QStringLiteral("Tokyo 01"));
    EXPECT_EQ(facts.errorClass, QStringLiteral("core_start_timeout"));
    EXPECT_EQ(facts.osVersion, QStringLiteral("Debian GNU/Linux 12"));
    const Json expected { { "node_name", "Tokyo 01" }, { "network_type", "wifi" }, { "connection_status", "disconnected" },
        { "last_error_message", "start timed out" }, { "diagnostic_code", "TW-C104" }, { "failed_at", 1700000000 },
        { "recent_flows", "{\"flows\":[{\"host\":\"<ip-redacted>\",\"url\":\"<url-redacted>\"}]}" } };
    EXPECT_EQ(facts.context, expected);
    EXPECT_EQ(facts.context.begin().key(), "node_name");
}

TEST(CsChatDiagnostics, TheRecordsNodeStandsInAndTheStatusFollowsTheLastConnect)
{
    CsChatConnectionFacts connected;
    connected.status = QStringLiteral("connected");
    connected.nodeName = QStringLiteral("Recorded");
    const CsChatOpenFacts facts = awaitTaskReal(collectCsChatOpenFacts(sources(connected, std::nullopt), QString()));
    EXPECT_EQ(facts.node, QStringLiteral("Recorded"));
    EXPECT_EQ(facts.context["connection_status"], "connected");
    EXPECT_FALSE(facts.context.contains("recent_flows"));
    EXPECT_EQ(facts.errorClass, std::nullopt);
}

TEST(CsChatDiagnostics, FlowsOf8192CharactersGoAndOf8193StayBehind)
{
    for (const auto& [length, kept] : { std::pair { qsizetype(8192), true }, std::pair { qsizetype(8193), false } }) {
        const CsChatOpenFacts facts = awaitTaskReal(collectCsChatOpenFacts(sources({}, flowsOf(length)), std::nullopt));
        EXPECT_EQ(facts.context.contains("recent_flows"), kept) << length;
        if (kept) {
            EXPECT_EQ(facts.context["recent_flows"].get<std::string>().size(), size_t(length));
        }
    }
}

TEST(CsChatDiagnostics, NothingKnownSendsNoContext)
{
    CsChatDiagnosticSources s = sources({}, QString());
    s.networkType = []() -> std::optional<QString> { throw std::runtime_error("no connectivity service"); };
    s.recentFlows = [](int) -> Future<std::optional<QString>> { throw std::runtime_error("no core"); };
    const CsChatOpenFacts facts = awaitTaskReal(collectCsChatOpenFacts(s, std::nullopt));
    EXPECT_TRUE(facts.context.empty());
    EXPECT_EQ(facts.networkType, std::nullopt);
    EXPECT_EQ(facts.node, std::nullopt);
}
