// The multi-path quality feature: status documents folded into per-relay samples, the report's
// outcomes (never a throw, false on any failure), the connect's subscription and the
// configuration read from a decoded "user.sub" reply.

#include "app/egress/mirel_entry_quality.h"
#include "app/runtime/app_error.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/case_names.h"
#include "tests/support/fixtures.h"

#include <deque>

namespace {

Json parsed(const char* text)
{
    return Json::parse(text);
}

struct SamplesCase {
    std::string name;
    const char* status;
    const char* samples;
};

class MirelSamples : public testing::TestWithParam<SamplesCase> { };

TEST_P(MirelSamples, FoldsTheArmsPerRelay)
{
    EXPECT_EQ(MirelEntryQuality::samplesOf(parsed(GetParam().status)), parsed(GetParam().samples));
}

INSTANTIATE_TEST_SUITE_P(Status, MirelSamples,
    testing::Values(SamplesCase { "arms_under_runtime_only",
                        R"({"runtime":{"arms":[{"relay_id":"r1","successes":3,"failures":1,"avg_latency_ms":40}]}})",
                        R"([{"relay_id":"r1","success":true,"rtt_ms":40,"loss_ppm":250000,"selected":false}])" },
        SamplesCase { "no_arms_anywhere", R"({"subscribed":true,"runtime":{"state":"idle"}})", "[]" },
        SamplesCase { "top_level_arms_before_runtime",
            R"({"arms":[{"relay_id":"a","successes":1}],"runtime":{"arms":[{"relay_id":"b","successes":1}]}})",
            R"([{"relay_id":"a","success":true,"loss_ppm":0,"selected":false}])" },
        SamplesCase { "one_relay_two_arms_summed_and_attempt_weighted",
            R"({"arms":[{"relay_id":"r1","successes":1,"failures":0,"avg_latency_ms":10,"selected":false},
                        {"relay_id":"r1","successes":2,"failures":1,"avg_latency_ms":30,"selected":true}]})",
            R"([{"relay_id":"r1","success":true,"rtt_ms":25,"loss_ppm":250000,"selected":true}])" },
        SamplesCase { "more_failures_than_successes", R"({"arms":[{"relay_id":"r1","successes":1,"failures":2}]})",
            R"([{"relay_id":"r1","success":false,"loss_ppm":666667,"selected":false}])" },
        SamplesCase { "as_many_successes_as_failures", R"({"arms":[{"relay_id":"r1","successes":2,"failures":2}]})",
            R"([{"relay_id":"r1","success":true,"loss_ppm":500000,"selected":false}])" },
        SamplesCase { "no_attempts_skipped", R"({"arms":[{"relay_id":"r1","successes":0,"failures":0,"avg_latency_ms":9}]})", "[]" },
        SamplesCase { "absent_zero_or_negative_latency_adds_nothing",
            R"({"arms":[{"relay_id":"r1","successes":1},{"relay_id":"r1","successes":1,"avg_latency_ms":0},
                        {"relay_id":"r1","successes":1,"avg_latency_ms":-5},{"relay_id":"r2","successes":1},
                        {"relay_id":"r2","successes":1,"avg_latency_ms":20}]})",
            R"([{"relay_id":"r1","success":true,"loss_ppm":0,"selected":false},
                {"relay_id":"r2","success":true,"rtt_ms":20,"loss_ppm":0,"selected":false}])" },
        SamplesCase { "lenient_counts_ids_and_latency",
            R"({"arms":[{"relay_id":7,"successes":"4","failures":1.9,"avg_latency_ms":"12.5"},
                        {"relay_id":"x","successes":"many","failures":null}]})",
            R"([{"relay_id":"7","success":true,"rtt_ms":13,"loss_ppm":200000,"selected":false}])" },
        SamplesCase { "ids_trimmed_blank_and_missing_skipped",
            R"({"arms":[{"relay_id":"  r2 ","successes":1},{"relay_id":"  ","successes":1},{"successes":1},
                        {"relay_id":null,"successes":1}]})",
            R"([{"relay_id":"r2","success":true,"loss_ppm":0,"selected":false}])" },
        SamplesCase { "only_the_boolean_true_selects", R"({"arms":[{"relay_id":"r1","successes":1,"selected":"true"},
                        {"relay_id":"r2","successes":1,"selected":1}]})",
            R"([{"relay_id":"r1","success":true,"loss_ppm":0,"selected":false},
                {"relay_id":"r2","success":true,"loss_ppm":0,"selected":false}])" },
        // A latency read as infinity or NaN, or one whose weighted sum overflows, would round
        // to garbage: it carries no latency.
        SamplesCase { "non_finite_latency_adds_nothing",
            R"({"arms":[{"relay_id":"r1","successes":2,"avg_latency_ms":"inf"},{"relay_id":"r1","successes":1,"avg_latency_ms":"nan"},
                        {"relay_id":"r2","successes":2,"avg_latency_ms":1e308}]})",
            R"([{"relay_id":"r1","success":true,"loss_ppm":0,"selected":false},
                {"relay_id":"r2","success":true,"loss_ppm":0,"selected":false}])" },
        // A negative count would give a loss above 100 %: it counts as 0.
        SamplesCase { "negative_counts_read_as_zero", R"({"arms":[{"relay_id":"r1","successes":-5,"failures":10}]})",
            R"([{"relay_id":"r1","success":false,"loss_ppm":1000000,"selected":false}])" },
        SamplesCase { "relays_in_order_of_first_appearance",
            R"({"arms":[{"relay_id":"r2","successes":1,"avg_latency_ms":2},{"relay_id":"r1","failures":1},
                        {"relay_id":"r2","successes":1,"avg_latency_ms":3}]})",
            R"([{"relay_id":"r2","success":true,"rtt_ms":3,"loss_ppm":0,"selected":false},
                {"relay_id":"r1","success":false,"loss_ppm":1000000,"selected":false}])" }),
    nameFromParam);

TEST(MirelSamplesOf, AnArmThatIsNotAnObjectFails)
{
    EXPECT_THROW(MirelEntryQuality::samplesOf(parsed(R"({"arms":[{"relay_id":"r1","successes":1},"r2"]})")), AppError);
    EXPECT_EQ(MirelEntryQuality::samplesOf(std::nullopt), Json::array());
}

struct ConfigCase {
    std::string name;
    const char* reply;
    std::optional<QString> config;
};

class MirelConfigOfReply : public testing::TestWithParam<ConfigCase> { };

TEST_P(MirelConfigOfReply, TakesTheFirstPresentMember)
{
    EXPECT_EQ(MirelEntryQuality::configOfReply(parsed(GetParam().reply)), GetParam().config);
}

INSTANTIATE_TEST_SUITE_P(Reply, MirelConfigOfReply,
    testing::Values(ConfigCase { "text_trimmed", R"({"mirel":"  {\"relays\":[]} \n"})", QStringLiteral("{\"relays\":[]}") },
        ConfigCase { "object_as_compact_json", R"({"mirel_config":{"relays":[{"relay_id":"a"}]}})",
            QStringLiteral("{\"relays\":[{\"relay_id\":\"a\"}]}") },
        ConfigCase { "mirel_before_mirel_config", R"({"mirel_config_json":"third","mirel_config":"second","mirel":"first"})",
            QStringLiteral("first") },
        ConfigCase { "null_is_not_present", R"({"mirel":null,"mirel_config_json":"cfg"})", QStringLiteral("cfg") },
        ConfigCase { "empty_text_is_none", R"({"mirel":"   ","mirel_config":"later"})", std::nullopt },
        ConfigCase { "number_in_its_text_form", R"({"mirel":5})", QStringLiteral("5") },
        ConfigCase { "none_present", R"({"raw":"x"})", std::nullopt }, ConfigCase { "not_an_object", R"(["mirel"])", std::nullopt }),
    nameFromParam);

// The feature over a core and a service the test plays.
class MirelEntryQualityTest : public VirtualTimeTest {
protected:
    bool connected = true;
    bool exported = true;
    std::optional<QString> config;
    int subscribeCode = 0;
    QStringList subscribed;
    int statusReads = 0;
    std::optional<Json> status;
    bool statusThrows = false;
    QList<Json> sent;
    // While set, each report waits on a completer of its own.
    bool holdSend = false;
    std::deque<Completer<void>> pendingSends;
    bool sendFails = false;

    MirelEntryQuality quality { MirelEntryQuality::Neighbours {
        [this] { return connected; },
        [this] { return exported; },
        [this](const QString& text) {
            subscribed << text;
            return subscribeCode;
        },
        [this]() -> std::optional<Json> {
            ++statusReads;
            if (statusThrows)
                throw AppError(QStringLiteral("core"), QStringLiteral("status exploded"));
            return status;
        },
        [this] { return config; },
        [this](Json samples) {
            sent << samples;
            if (sendFails)
                return Future<void>::failed(
                    std::make_exception_ptr(AppError(QStringLiteral("client_v3_action_unsupported"), QStringLiteral("refused"))));
            if (!holdSend)
                return Future<void>::ready();
            pendingSends.emplace_back();
            return pendingSends.back().future();
        },
    } };

    bool report()
    {
        const Future<bool> result = quality.reportMirelEntryQuality();
        EXPECT_TRUE(result.isReady());
        return result.isReady() && result.result();
    }
};

const char* kTwoArms = R"({"arms":[{"relay_id":"ss","successes":3,"failures":1,"avg_latency_ms":40,"selected":true}]})";

} // namespace

TEST_F(MirelEntryQualityTest, SendsTheSamplesAndAnswersTrue)
{
    status = parsed(kTwoArms);
    EXPECT_TRUE(report());
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0], parsed(R"([{"relay_id":"ss","success":true,"rtt_ms":40,"loss_ppm":250000,"selected":true}])"));
    EXPECT_FALSE(quality.reportRunning());
}

TEST_F(MirelEntryQualityTest, NothingToSendIsASuccessWithoutARequest)
{
    for (const char* document : { R"({"subscribed":false})", R"({"arms":[{"relay_id":"r","successes":0}]})" }) {
        status = parsed(document);
        EXPECT_TRUE(report()) << document;
    }
    status.reset();
    EXPECT_TRUE(report());
    statusThrows = true;
    AppLogCapture log;
    EXPECT_TRUE(report()) << "a status that cannot be read counts as none";
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] queryMirelStatus error: "))) << log.dump().toStdString();
    EXPECT_TRUE(sent.isEmpty());
}

TEST_F(MirelEntryQualityTest, WithoutASessionOrTheMirelExportsNothingIsRead)
{
    status = parsed(kTwoArms);
    connected = false;
    EXPECT_TRUE(report());
    connected = true;
    exported = false;
    EXPECT_TRUE(report());
    EXPECT_EQ(statusReads, 0);
    EXPECT_TRUE(sent.isEmpty());
}

TEST_F(MirelEntryQualityTest, AFailedRequestOrAMalformedArmAnswersFalseAndIsLogged)
{
    AppLogCapture log;
    status = parsed(kTwoArms);
    sendFails = true;
    EXPECT_FALSE(report());
    EXPECT_FALSE(quality.reportRunning());
    sendFails = false;
    status = parsed(R"({"arms":[42]})");
    EXPECT_FALSE(report());
    EXPECT_EQ(log.count(QStringLiteral("[KilnCore] Mirel entry quality report failed: ")), 2) << log.dump().toStdString();
    EXPECT_EQ(sent.size(), 1);
}

TEST_F(MirelEntryQualityTest, AReportWhileAnotherRunsAnswersTrueWithoutReadingTheStatus)
{
    status = parsed(kTwoArms);
    holdSend = true;
    const Future<bool> first = quality.reportMirelEntryQuality();
    EXPECT_FALSE(first.isReady());
    EXPECT_TRUE(quality.reportRunning());
    const Future<bool> second = quality.reportMirelEntryQuality();
    ASSERT_TRUE(second.isReady());
    EXPECT_TRUE(second.result());
    EXPECT_EQ(statusReads, 1);
    pendingSends.front().complete();
    ASSERT_TRUE(first.isReady());
    EXPECT_TRUE(first.result());
    EXPECT_FALSE(quality.reportRunning());
}

TEST_F(MirelEntryQualityTest, TheConnectSubscribesTheCachedConfigurationWhenTheCoreCanTakeIt)
{
    AppLogCapture log;
    quality.subscribeMirel();
    EXPECT_TRUE(subscribed.isEmpty());
    EXPECT_FALSE(log.contains(QStringLiteral("Mirel"))) << "without a configuration the connect skips it silently";

    config = QStringLiteral("{\"relays\":[]}");
    exported = false;
    quality.subscribeMirel();
    EXPECT_TRUE(subscribed.isEmpty());
    EXPECT_TRUE(log.contains(
        QStringLiteral("[KilnCore] Mirel config found in subscription cache, but current core binary does not export Mirel FFI")));

    exported = true;
    subscribeCode = -1;
    quality.subscribeMirel();
    EXPECT_EQ(subscribed, QStringList { QStringLiteral("{\"relays\":[]}") });
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] mirelSubscribe failed: -1")));
    EXPECT_EQ(statusReads, 0);

    subscribeCode = 0;
    status = parsed(R"({"subscribed":true})");
    quality.subscribeMirel();
    EXPECT_EQ(statusReads, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Mirel subscription initialized: {\"subscribed\":true}")))
        << log.dump().toStdString();
}
