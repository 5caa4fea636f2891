// Crash reports: the three acceptances test-control can set, and the book of every report.

#include <gtest/gtest.h>

#include "devservice/service_crypto.h"
#include "service_client.h"

namespace devservice::testing {
namespace {

// Two clients share one service here: client_ drives the control routes and reporter_ sends sealed
// requests as device dev-crash. SetUp obtains a key and a session for that device through control,
// and report() uses both on each call.
class CrashOperationsTest : public DevServiceTest {
protected:
    void SetUp() override
    {
        // Has to run first, since the lines below already use service_ and client_.
        DevServiceTest::SetUp();
        reporter_ = std::make_unique<ServiceClient>(*service_, "dev-crash");
        Json s = client_->control("POST", "/control/sessions", Json { { "device_id", "dev-crash" }, { "account_owner", "u-1" } }).json;
        // A member absent from the reply object, or key text that does not decode, leaves an empty
        // string instead of throwing.
        key_.keyId = s.value("key_id", "");
        key_.aesKey = base64Decode(s.value("aes_key", "")).value_or("");
        session_ = s["session_token"];
    }

    Json report(const Json& params)
    {
        Json body = reporter_->queryBody("client.crash.report", params);
        // The session must be in the body before query() seals it. Callers get the inner reply
        // only, so the outer code is not visible to them.
        body["s"] = session_;
        return reporter_->query("/api/v3/client/crash-report", key_, body).inner;
    }

    std::unique_ptr<ServiceClient> reporter_;
    IssuedKey key_;
    Json session_;
};

TEST_F(CrashOperationsTest, AnswersAsTheAcceptanceSaysAndKeepsEveryReport)
{
    struct Case {
        const char* acceptance;
        bool acknowledged;
        bool retryable;
        int accepted;
        int rejected;
        bool permanent;
    };
    // A rejection is still acknowledged but counts 0 accepted and 1 rejected; a retryable answer
    // acknowledges nothing and leaves both counts at 0.
    const Case cases[] = {
        { "accept", true, false, 1, 0, false },
        { "reject", true, false, 0, 1, true },
        { "retryable", false, true, 0, 0, false },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.acceptance);
        ASSERT_EQ(client_->control("POST", "/control/crash-reports", { { "acceptance", c.acceptance } }).status, 200);
        const std::string id = "crash_1700000000000_" + std::to_string(n++);
        Json reply = report({ { "crash_id", id }, { "crash_type", "zone_error" } });
        // "c" is 0 for a rejection too; the verdict itself is in "d".
        ASSERT_EQ(reply["c"], 0) << reply;
        EXPECT_EQ(reply["d"]["crash_id"], id);
        EXPECT_EQ(reply["d"]["acknowledged"], c.acknowledged);
        EXPECT_EQ(reply["d"]["retryable"], c.retryable);
        EXPECT_EQ(reply["d"]["accepted"], c.accepted);
        EXPECT_EQ(reply["d"]["rejected"], c.rejected);
        EXPECT_EQ(reply["d"]["permanently_rejected"], c.permanent);
    }
    Json book = client_->control("GET", "/control/crash-reports").json;
    // Reports are kept in order of arrival whatever their answer, so index 2 is the retryable one.
    ASSERT_EQ(book["reports"].size(), 3u) << book;
    EXPECT_EQ(book["reports"][0]["params"]["crash_id"], "crash_1700000000000_0");
    EXPECT_EQ(book["reports"][0]["device_id"], "dev-crash");
    EXPECT_EQ(book["reports"][2]["answer"]["retryable"], true);

    EXPECT_EQ(client_->control("POST", "/control/crash-reports", { { "acceptance", "maybe" } }).status, 400);
    // The loop left the acceptance at "retryable", so reading "accept" afterwards shows that
    // DELETE resets it as well as emptying the book.
    ASSERT_EQ(client_->control("DELETE", "/control/crash-reports").status, 200);
    book = client_->control("GET", "/control/crash-reports").json;
    EXPECT_TRUE(book["reports"].empty());
    EXPECT_EQ(book["acceptance"], "accept");
}

TEST_F(CrashOperationsTest, RefusesAReportWithoutCrashIdAndKeepsNothing)
{
    // An absent id, an empty one and one of the wrong type get the same code.
    for (const Json& params : { Json::object(), Json { { "crash_id", "" } }, Json { { "crash_id", 7 } } }) {
        SCOPED_TRACE(params.dump());
        EXPECT_EQ(report(params)["c"], 4001);
    }
    EXPECT_TRUE(client_->control("GET", "/control/crash-reports").json["reports"].empty());
}

} // namespace
} // namespace devservice::testing
