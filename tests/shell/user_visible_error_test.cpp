#include "app/api/api_exception.h"
#include "app/log/encrypted_log_file.h"
#include "app/log/error_journal.h"
#include "app/routing/rule_sets/rule_subscription_errors.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/transport/api_transport_errors.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_network_exception.h"
#include "app/transport/tls_error.h"
#include "app/transport/trace_id.h"

#include "tests/support/fake_secret_bytes_store.h"
#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
class UserVisibleErrorTest : public VirtualTimeTest {
protected:
    UserVisibleErrorTest()
    {
        LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China));
        setUserVisibleErrorReporter([this](const QString& trace, const QString& scenario, const QString& type, const QString& detail) {
            reports << QStringList { trace, scenario, type, detail };
        });
    }
    ~UserVisibleErrorTest() override
    {
        setUserVisibleErrorReporter({});
        LocaleController::instance().setLocale(QLocale(QLocale::English));
    }

    template <typename E> static std::exception_ptr error(E e) { return std::make_exception_ptr(std::move(e)); }

    FakeUserVisibleErrorEnvironment env;
    QList<QStringList> reports;
};
} // namespace

TEST_F(UserVisibleErrorTest, ServiceFailureOnABackendHostIsLabelled)
{
    const auto e = error(FakeEncryptedHttpException(5001, QStringLiteral("HTTP 503 from edge1.backend.test")));
    const UserVisibleError shown = presentUserVisibleError(e, QStringLiteral("node-refresh"));
    EXPECT_EQ(shown.message, QStringLiteral("中间件连接异常：服务暂不可用，已尝试备用入口"));
    EXPECT_TRUE(shown.traceId.startsWith(QStringLiteral("node-refresh-")));
    const QStringList lines = shown.details.split(QLatin1Char('\n'));
    EXPECT_EQ(lines[0], QStringLiteral("场景: node-refresh"));
    EXPECT_EQ(lines[1], QStringLiteral("入口: mw#2"));
    EXPECT_EQ(lines[2], QStringLiteral("关联ID: ") + shown.traceId);
    EXPECT_EQ(lines[3], QStringLiteral("错误类型: FakeEncryptedHttpException"));
    EXPECT_EQ(lines[4], QStringLiteral("status: 5001"));
    EXPECT_EQ(lines[5], QStringLiteral("详情: HTTP 503 from mw#2"));
    ASSERT_EQ(env.journal.size(), 1);
    EXPECT_EQ(env.journal[0],
        QStringLiteral("node-refresh | trace_id=") + shown.traceId
            + QStringLiteral(" type=FakeEncryptedHttpException detail=HTTP 503 from mw#2"));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0],
        (QStringList { shown.traceId, QStringLiteral("node-refresh"), QStringLiteral("FakeEncryptedHttpException"),
            QStringLiteral("HTTP 503 from mw#2") }));
}

// The transport's and the service's errors are classified by their type, cause, OS number,
// reply status and code; their words decide nothing.
TEST_F(UserVisibleErrorTest, TypedErrorsAreClassifiedByWhatTheirTypesSay)
{
    const auto withStatus = [](int status) {
        EncryptedHttpFlags flags;
        flags.replyStatus = status;
        return error(EncryptedHttpException(QStringLiteral("refused"), status, flags));
    };
    const auto tether = [](const QString& uri, SocketError cause) {
        return error(TetherNetworkException(uri, QStringLiteral("CONNECT"), std::move(cause), false));
    };
    struct Case {
        const char* name;
        std::exception_ptr error;
        const char* expected;
    };
    const Case cases[] = {
        { "certificate", error(TlsError(QStringLiteral("TLS certificate rejected: x"), TlsError::Cause::certificate)),
            "证书验证失败 — 通常由本机系统时间错误、杀毒软件拦截 HTTPS 或网络代理引起。请尝试:校准系统时间、临时关闭杀毒软件的 SSL "
            "扫描、切换到非公司网络" },
        { "handshake", error(TlsError(QStringLiteral("TLS handshake failed: x"))), "中间件连接异常：TLS 握手失败，已尝试备用入口" },
        { "reset", error(SocketError(QStringLiteral("The remote host closed the connection"), 104)),
            "中间件连接异常：连接被对端重置，已尝试备用入口" },
        { "timeout", error(TimeoutError(QStringLiteral("no answer"))), "中间件连接异常：连接超时，已尝试备用入口" },
        { "lookup", error(SocketError::hostNotFound(QStringLiteral("Host not found"))), "中间件连接异常：域名解析失败，已尝试备用入口" },
        { "lookup while connecting", tether(QStringLiteral("https://a.test/x"), SocketError::hostNotFound(QStringLiteral("x"))),
            "中间件连接异常：域名解析失败，已尝试备用入口" },
        { "status 403", withStatus(403), "中间件连接异常：服务拒绝访问，请稍后重试" },
        { "status 503", withStatus(503), "中间件连接异常：服务暂不可用，已尝试备用入口" },
        { "status 404", withStatus(404), "refused" },
        { "code 1003", error(EncryptedHttpException(QStringLiteral("x"), 1003)),
            "登录失败：设备时间不正确。请检查本机或路由器的系统时间是否准确（建议开启自动校时 / NTP），校准后重试" },
        { "api code 1003",
            error(ApiException(
                EncryptedHttpException(QStringLiteral("x"), 1003, {}, EncryptedHttpProblem::alreadyProcessed, QStringLiteral("dup")))),
            "登录失败：设备时间不正确。请检查本机或路由器的系统时间是否准确（建议开启自动校时 / NTP），校准后重试" },
        { "refused on a backend host", tether(QStringLiteral("https://edge1.backend.test/x"), SocketError(QStringLiteral("x"), 111)),
            "中间件连接异常：请求失败，已尝试备用入口" },
        { "refused on the query path", tether(QStringLiteral("https://other.test/api/v2/query"), SocketError(QStringLiteral("x"), 111)),
            "中间件连接异常：请求失败，已尝试备用入口" },
        { "refused elsewhere", tether(QStringLiteral("https://other.test/x"), SocketError(QStringLiteral("boom"), 111)),
            "TetherNetworkException(CONNECT <url-redacted>, errno=111, transient=false): boom" },
        // The client's own errors are never read for network words.
        { "own words", error(AppError(QStringLiteral("x"), QStringLiteral("Request timed out after dns; connection reset"))),
            "x: Request timed out after dns; connection reset" },
        { "socket words", error(SocketError(QStringLiteral("Connection reset by peer"))), "socket: Connection reset by peer" },
        { "refused reply's own diagnostic",
            error(EncryptedHttpException(QStringLiteral("timeout: dns"), 500, {}, EncryptedHttpProblem::replyDecryptionFailed)),
            "响应解密验证失败" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(presentUserVisibleError(c.error, QStringLiteral("order-cancel")).message, QString::fromUtf8(c.expected)) << c.name;
}

// Texts from outside (a library's exception, the service's message, a text handed over) carry
// nothing but their words, so their wording is classified.
TEST_F(UserVisibleErrorTest, ForeignTextsAreClassifiedByTheirWording)
{
    struct Case {
        std::exception_ptr error;
        const char* expected;
    };
    const Case cases[] = {
        { error(std::runtime_error("ApiRealityRequestUncertain")), "请求结果尚未确认，请先刷新核对操作结果，避免重复提交" },
        { error(FakeRecaptchaFailure(QString())), "reCAPTCHA 校验失败，请稍后重试" },
        { error(FakeRecaptchaFailure(QStringLiteral("bad token"))), "bad token" },
        { error(std::runtime_error("Code 1003: invalid")),
            "登录失败：设备时间不正确。请检查本机或路由器的系统时间是否准确（建议开启自动校时 / NTP），校准后重试" },
        { error(std::runtime_error("CERTIFICATE_VERIFY_FAILED")),
            "证书验证失败 — 通常由本机系统时间错误、杀毒软件拦截 HTTPS 或网络代理引起。请尝试:校准系统时间、临时关闭杀毒软件的 SSL "
            "扫描、切换到非公司网络" },
        { error(std::runtime_error("Connection terminated during handshake")), "中间件连接异常：TLS 握手失败，已尝试备用入口" },
        { error(std::runtime_error("Connection reset by peer")), "中间件连接异常：连接被对端重置，已尝试备用入口" },
        { error(std::runtime_error("Request timed out")), "中间件连接异常：连接超时，已尝试备用入口" },
        { error(std::runtime_error("Failed host lookup: x")), "中间件连接异常：域名解析失败，已尝试备用入口" },
        { error(std::runtime_error("HTTP 403 Forbidden")), "中间件连接异常：服务拒绝访问，请稍后重试" },
        { error(std::runtime_error("POST /api/v2/query failed")), "中间件连接异常：请求失败，已尝试备用入口" },
        { error(FakeApiException(4001, QStringLiteral("POST /api/v2/query failed"))), "POST /api/v2/query failed" },
        { error(FakeApiException(4001, QString())), "请求失败，请稍后重试" },
        { error(std::runtime_error("   ")), "操作失败，请稍后重试" },
        { error(std::runtime_error("Plan not found")), "Plan not found" },
        { error(ApiException(EncryptedHttpException(QStringLiteral("upstream timeout"), 4001))),
            "中间件连接异常：连接超时，已尝试备用入口" },
        { error(EncryptedHttpException(QStringLiteral("时间戳无效"), 4001)), // the service's wording
            "登录失败：设备时间不正确。请检查本机或路由器的系统时间是否准确（建议开启自动校时 / NTP），校准后重试" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(presentUserVisibleError(c.error, QStringLiteral("order-cancel")).message, QString::fromUtf8(c.expected)) << c.expected;
    EXPECT_EQ(presentUserVisibleError(error(std::runtime_error("apirealityrequestuncertain")), QStringLiteral("x"), true).message,
        QStringLiteral("错误: 请求结果尚未确认，请先刷新核对操作结果，避免重复提交"));
    EXPECT_EQ(presentUserVisibleError(error(std::runtime_error("Request timed out")), QStringLiteral("x"), true).message,
        QStringLiteral("错误: 中间件连接异常：连接超时，已尝试备用入口"));
    EXPECT_EQ(
        presentUserVisibleError(QStringLiteral("HTTP request may have been sent; its outcome is unknown"), QStringLiteral("x")).message,
        QStringLiteral("请求结果尚未确认，请先刷新核对操作结果，避免重复提交"));
    EXPECT_EQ(presentUserVisibleError(QStringLiteral("GET https://edge1.backend.test/x failed"), QStringLiteral("x")).message,
        QStringLiteral("中间件连接异常：请求失败，已尝试备用入口"));
}

TEST_F(UserVisibleErrorTest, AnEnglishWindowGetsTheEnglishTexts)
{
    LocaleController::instance().setLocale(QLocale(QLocale::English));
    EXPECT_EQ(presentUserVisibleError(error(std::runtime_error("Request timed out")), QStringLiteral("x"), true).message,
        QStringLiteral("Error: Service connection problem: the connection timed out; backup entries were tried"));
    env.failure = MiddlewareFailureRecord { 3, 3, 3, Clock::instance().monotonicNow() };
    const UserVisibleError shown = presentUserVisibleError(error(FakeApiException(4001, QString())), QStringLiteral("login"));
    EXPECT_EQ(shown.message, QStringLiteral("The request failed. Please try again later"));
    EXPECT_EQ(shown.details,
        QStringLiteral("Scenario: login\nTrace ID: ") + shown.traceId
            + QStringLiteral("\nError type: FakeApiException\nstatus: 4001\nEntries tried: 3/3 (DNS failures: 3)\nDetails: Unknown error"));
    EXPECT_EQ(traceIdInMessage(shown.message + QStringLiteral("\nTrace ID: ") + shown.traceId), shown.traceId);
}

TEST_F(UserVisibleErrorTest, DnsFailureRecordCountsOnlyWithinSixtySeconds)
{
    advance(100000ms);
    env.failure = MiddlewareFailureRecord { 3, 3, 3, Clock::instance().monotonicNow() - 10000ms };
    const auto e = error(std::runtime_error("Failed host lookup: 'edge1.backend.test'"));
    UserVisibleError shown = presentUserVisibleError(e, QStringLiteral("node-refresh"));
    EXPECT_EQ(shown.message,
        QStringLiteral("中间件连接异常：3 个备用入口全部域名解析失败，可能是 DNS 异常或网络限制，请尝试切换 DNS 或更换网络环境"));
    EXPECT_TRUE(shown.details.contains(QStringLiteral("\n尝试入口数: 3/3 (DNS 失败 3)\n")));
    env.failure->recordedAt = Clock::instance().monotonicNow() - 60000ms;
    shown = presentUserVisibleError(e, QStringLiteral("node-refresh"));
    EXPECT_EQ(shown.message, QStringLiteral("中间件连接异常：域名解析失败，已尝试备用入口"));
    EXPECT_FALSE(shown.details.contains(QStringLiteral("尝试入口数")));
}

TEST_F(UserVisibleErrorTest, CertificateFailureAfterSeveralEntries)
{
    env.failure = MiddlewareFailureRecord { 4, 2, 0, Clock::instance().monotonicNow() };
    const UserVisibleError shown = presentUserVisibleError(error(std::runtime_error("self signed certificate")), QStringLiteral("login"));
    EXPECT_TRUE(shown.message.startsWith(QStringLiteral("证书验证失败 — 已尝试 2 个入口全部失败。")));
    EXPECT_TRUE(shown.details.contains(QStringLiteral("尝试入口数: 2/4\n")));
}

TEST_F(UserVisibleErrorTest, BlankScenarioAndLongDetail)
{
    const QString long600(600, QLatin1Char('x'));
    const UserVisibleError shown = presentUserVisibleError(error(std::runtime_error(long600.toStdString())), QStringLiteral("  "));
    EXPECT_FALSE(shown.details.contains(QStringLiteral("场景")));
    EXPECT_TRUE(env.journal[0].startsWith(QStringLiteral("user-visible-error | ")));
    EXPECT_TRUE(env.journal[0].endsWith(QStringLiteral(" detail=") + long600.left(512)));
    EXPECT_TRUE(shown.details.endsWith(QStringLiteral("详情: ") + long600));
    EXPECT_EQ(reports[0][3].size(), 512);
}

TEST_F(UserVisibleErrorTest, AttachedTraceIdWins)
{
    const auto e = error(std::runtime_error("boom"));
    attachTraceId(e, QStringLiteral("abc-123"));
    EXPECT_EQ(traceIdOf(e), std::optional<QString>(QStringLiteral("abc-123")));
    EXPECT_EQ(presentUserVisibleError(e, QStringLiteral("x")).traceId, QStringLiteral("abc-123"));
    EXPECT_EQ(traceIdOf(error(std::runtime_error("other"))), std::nullopt);
    EXPECT_EQ(traceIdOf(std::make_exception_ptr(42)), std::nullopt);
    EXPECT_EQ(traceIdOf(nullptr), std::nullopt);
}

TEST_F(UserVisibleErrorTest, EnsureTraceIdLine)
{
    const QString ensured = ensureTraceIdLine(QStringLiteral("Payment failed"), QStringLiteral("Trace ID"));
    EXPECT_TRUE(ensured.startsWith(QStringLiteral("Payment failed\nTrace ID: ui-snackbar-")));
    EXPECT_TRUE(env.journal.last().startsWith(QStringLiteral("ui-snackbar | ")));
    const QString already = QStringLiteral("失败\n关联ID: t-1");
    EXPECT_EQ(ensureTraceIdLine(already, QStringLiteral("Trace ID")), already);
    EXPECT_EQ(traceIdInMessage(QStringLiteral("x\nTrace ID: ab.c:1-2")), std::optional<QString>(QStringLiteral("ab.c:1-2")));
    EXPECT_EQ(traceIdInMessage(QStringLiteral("x\nTrace ID：abc")), std::nullopt);
}

TEST_F(UserVisibleErrorTest, RedactionKeepsSecretsOutOfTheDetail)
{
    const UserVisibleError shown = presentUserVisibleError(
        error(std::runtime_error("failed for a@b.example token=SECRET123 at https://edge1.backend.test/x?k=1")), QStringLiteral("x"));
    EXPECT_FALSE(shown.details.contains(QStringLiteral("SECRET123")));
    EXPECT_FALSE(shown.details.contains(QStringLiteral("a@b.example")));
    EXPECT_FALSE(env.journal[0].contains(QStringLiteral("SECRET123")));
}

TEST(TruncateRunesTest, CountsCodePoints)
{
    const QString text = QStringLiteral("a😀b");
    EXPECT_EQ(truncateRunes(text, 2), QStringLiteral("a😀"));
    EXPECT_EQ(truncateRunes(text, 10), text);
    EXPECT_EQ(truncateRunes(text, 0), QString());
}

TEST(ParseDownloadUriTest, AcceptsOnlySafeLinks)
{
    FakeUserVisibleErrorEnvironment env;
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        { "https://dl.velmora.test/app.exe", true },
        { "https://DL.velmora.test:443/app.exe", true },
        { " https://dl.velmora.test/app.exe", false },
        { "http://dl.velmora.test/app.exe", false },
        { "https://user@dl.velmora.test/app.exe", false },
        { "https://dl.velmora.test:8443/app.exe", false },
        { "https://evil.test/app.exe", false },
        { "https://dl.velmora.test/a\tb", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDownloadUri(QString::fromLatin1(c.text)).has_value(), c.accepted) << c.text;
}

namespace {
class DefaultEnvironmentTest : public TempAppDataTest {
protected:
    DefaultEnvironmentTest()
    {
        ErrorJournal::resetInstanceForTests();
        SecretBytesStore::install(&store);
    }
    ~DefaultEnvironmentTest() override
    {
        SecretBytesStore::install(nullptr);
        ErrorJournal::resetInstanceForTests();
    }
    FakeSecretBytesStore store;
};
} // namespace

TEST_F(DefaultEnvironmentTest, PresentingJournalsARedactedLine)
{
    const UserVisibleError shown = presentUserVisibleError(
        std::make_exception_ptr(std::runtime_error("cannot read /home/alice/notes for a@b.example")), QStringLiteral("node-refresh"));
    EXPECT_FALSE(shown.details.contains(QStringLiteral("alice")));
    const QStringList lines = EncryptedLogFile::readRecords(
        path(QStringLiteral("Tarnwell/logs/error-journal.log.enc")), store.values.value(QStringLiteral("security_error_journal_key")));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(
        QStringLiteral("] [node-refresh] trace_id=") + shown.traceId + QStringLiteral(" type=std::runtime_error detail=")));
    EXPECT_FALSE(lines[0].contains(QStringLiteral("alice")));
    EXPECT_FALSE(lines[0].contains(QStringLiteral("a@b.example")));
}

// The service's errors are told apart by their type, never by their text form: an API error
// shows the service's own message, not "ApiException(4003): ...".
// A refusal the client words itself reads from the text table, also after the API client
// wrapped it; the service's own message inside stays as it is.
TEST_F(DefaultEnvironmentTest, TheClientsOwnRefusalsAreWordedInTheUsersLanguage)
{
    EncryptedHttpFlags integrity;
    integrity.integrityFailure = true;
    const auto shown = [](const std::exception_ptr& e) { return presentUserVisibleError(e, QStringLiteral("login")).message; };

    const auto badSignature = std::make_exception_ptr(EncryptedHttpException(
        QStringLiteral("response signature verification failed"), 500, integrity, EncryptedHttpProblem::replySignatureInvalid));
    const auto badKey = std::make_exception_ptr(ApiException(EncryptedHttpException(
        QStringLiteral("invalid key: revoked"), 1001, {}, EncryptedHttpProblem::keyInvalid, QStringLiteral("revoked"))));
    EXPECT_EQ(shown(badSignature), QStringLiteral("The reply's signature could not be verified"));
    // Worded so that the redaction of "key: value" pairs leaves the service's message readable.
    EXPECT_EQ(shown(badKey), QStringLiteral("The key is not valid (revoked)"));
    LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China));
    EXPECT_EQ(shown(badSignature), QStringLiteral("响应签名验证失败"));
    EXPECT_EQ(shown(badKey), QStringLiteral("密钥无效: revoked"));
    EXPECT_EQ(shown(std::make_exception_ptr(
                  ApiException(EncryptedHttpException(QStringLiteral("request failed"), 4299, {}, EncryptedHttpProblem::requestFailed)))),
        QStringLiteral("请求失败"));
    EXPECT_EQ(shown(std::make_exception_ptr(RuleSubscriptionConnectBlocked(RuleSubscriptionConnectBlocked::Reason::loadTimedOut))),
        QStringLiteral("规则订阅加载超时，已取消本次连接以避免规则缺失"));
    LocaleController::instance().setLocale(QLocale(QLocale::English));
}

TEST_F(DefaultEnvironmentTest, TheServicesErrorsAreToldApartByType)
{
    EncryptedHttpFlags stated;
    stated.serverVerified = true;
    const ApiException wrongPassword(EncryptedHttpException(QStringLiteral("邮箱或密码错误"), 4003, stated));
    UserVisibleError shown = presentUserVisibleError(std::make_exception_ptr(wrongPassword), QStringLiteral("login"));
    EXPECT_EQ(shown.message, QStringLiteral("邮箱或密码错误"));
    EXPECT_TRUE(shown.details.contains(QStringLiteral("\nstatus: 4003\n"))) << shown.details.toStdString();

    const EncryptedHttpException clock(QStringLiteral("rejected"), 1003);
    shown = presentUserVisibleError(std::make_exception_ptr(clock), QStringLiteral("login"));
    EXPECT_EQ(shown.message,
        QStringLiteral("Sign-in failed: the device time is wrong. Check that the system time of this computer or of your router is "
                       "correct (automatic time / NTP is recommended), then try again"));

    shown = presentUserVisibleError(std::make_exception_ptr(ApiRealityRequestUncertain()), QStringLiteral("order"));
    EXPECT_EQ(shown.message,
        QStringLiteral(
            "The request's outcome is not confirmed yet. Refresh and check the result first, so that nothing is submitted twice"));
    shown = presentUserVisibleError(std::make_exception_ptr(TimeoutError(QStringLiteral("no answer"))), QStringLiteral("order"));
    EXPECT_EQ(shown.message, QStringLiteral("Service connection problem: the connection timed out; backup entries were tried"));
}
