/*
 * Pins down how startup sorts uncaught errors and what it leaves behind for them. isTransientError
 * makes the first decision, checked by a table of error objects; a transient error ends as a
 * network breadcrumb, while others become an error breadcrumb and, if reports are allowed, a crash
 * record. The guard reaches the outside through the callbacks in Neighbours, which the fixture
 * backs with lists. The route an error arrives on sets its crash type, and installing the toolkit
 * hooks changes the route of event errors. Text clipping and the stored crash report setting are
 * tested on their own.
 */
#include "app/runtime/app_error.h"
#include "app/runtime/invalid_close_code.h"
#include "app/startup/startup_error_guard.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_network_exception.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <functional>

using namespace Qt::StringLiterals;

namespace {

// One row of the table. error builds the exception when the test runs; name is both the failure
// message and the source of the generated test name.
struct TransientCase {
    const char* name;
    std::function<std::exception_ptr()> error;
    bool transient;
};

// make_exception_ptr stores a copy by static type, so E must be the concrete error class. Deducing
// a base class here would slice off the number, flags or problem that the decision depends on.
template <typename E> std::function<std::exception_ptr()> err(E e)
{
    return [e] { return std::make_exception_ptr(e); };
}

// cause is the inner socket error. With transient false it still has a say: an inner 10065 makes
// the whole error transient, an inner 10060 doesn't.
TetherNetworkException tether(bool transient, SocketError cause)
{
    return TetherNetworkException(u"https://api.test/q"_s, u"POST"_s, std::move(cause), transient);
}

class TransientErrorTable : public ::testing::TestWithParam<TransientCase> { };

TEST_P(TransientErrorTable, Decides)
{
    EXPECT_EQ(isTransientError(GetParam().error()), GetParam().transient) << GetParam().name;
}

// Rows come in near pairs that isolate what decides. For sockets it is the number or the lookup
// flag: 111 with the text boom is transient, while Connection refused without a number is not. For
// encrypted errors codes 0 and 2001 suffice with unrelated messages, but 500 depends on the
// message. The two 2002 rows share the lead credentials refused and differ in the service message
// passed last, so that part decides. A close code error counts when built by
// invalidCloseCodeError; an ArgumentError with similar words doesn't. A null exception_ptr is
// accepted and is not transient.
INSTANTIATE_TEST_SUITE_P(Rules, TransientErrorTable,
    ::testing::Values(TransientCase { "socket linux ECONNREFUSED", err(SocketError(u"boom"_s, 111)), true },
        TransientCase { "socket os code 10061, unrelated text", err(SocketError(u"boom"_s, 10061)), true },
        TransientCase { "socket os code 10060, no text", err(SocketError(u"boom"_s, 10060)), false },
        TransientCase { "socket linux EPERM", err(SocketError(u"x"_s, 1)), true },
        TransientCase { "socket linux EHOSTUNREACH", err(SocketError(u"x"_s, 113)), true },
        TransientCase { "socket linux EHOSTDOWN", err(SocketError(u"x"_s, 112)), true },
        TransientCase { "socket linux ECONNRESET", err(SocketError(u"x"_s, 104)), false },
        TransientCase { "socket name lookup", err(SocketError::hostNotFound(u"x"_s)), true },
        // The transport sets the number or the lookup flag; a socket error's words decide nothing.
        TransientCase { "socket refusal only in words", err(SocketError(u"Connection refused"_s)), false },
        TransientCase { "socket lookup only in words", err(SocketError(u"Failed host lookup: api.test"_s)), false },
        TransientCase { "encrypted 2001 whatever message", err(EncryptedHttpException(u"anything at all"_s, 2001)), true },
        TransientCase { "encrypted 0", err(EncryptedHttpException(u"no candidate left"_s, 0)), true },
        TransientCase { "encrypted 500 plain", err(EncryptedHttpException(u"server exploded"_s, 500)), false },
        TransientCase { "encrypted 500 middleware", err(EncryptedHttpException(u"All middleware attempts failed"_s, 500)), true },
        TransientCase { "encrypted 500 subscription", err(EncryptedHttpException(u"获取订阅 failed"_s, 500)), true },
        TransientCase { "encrypted 502 name lookup", err(EncryptedHttpException(u"upstream: Name or service not known"_s, 502)), true },
        TransientCase { "encrypted refusal around a service message",
            err(EncryptedHttpException(u"credentials refused: subscription fetch"_s, 2002, {}, EncryptedHttpProblem::authenticationFailed,
                u"subscription fetch"_s)),
            true },
        TransientCase { "encrypted refusal, client lead only",
            err(EncryptedHttpException(
                u"credentials refused: wrong password"_s, 2002, {}, EncryptedHttpProblem::authenticationFailed, u"wrong password"_s)),
            false },
        TransientCase { "encrypted timestamp flag",
            err(EncryptedHttpException(
                u"stale"_s, 1003, EncryptedHttpFlags { false, true, false, std::nullopt, std::nullopt, std::nullopt })),
            true },
        TransientCase { "tether transient", err(tether(true, SocketError(u"x"_s))), true },
        TransientCase { "tether not transient, inner 10065", err(tether(false, SocketError(u"x"_s, 10065))), true },
        TransientCase { "tether not transient, inner lookup", err(tether(false, SocketError::hostNotFound(u"x"_s))), true },
        TransientCase { "tether not transient, inner plain", err(tether(false, SocketError(u"x"_s, 10060))), false },
        TransientCase { "argument close code", err(invalidCloseCodeError(999)), true },
        TransientCase { "argument close code only in words",
            err(ArgumentError(u"code"_s, u"Invalid close code 999: must be 1000 or in 3000-4999"_s)), false },
        TransientCase { "argument other", err(ArgumentError(u"code"_s, u"connection refused"_s)), false },
        TransientCase { "other error", err(AppError(u"x"_s, u"connection refused"_s)), false },
        TransientCase { "no error", [] { return std::exception_ptr(); }, false }),
    [](const auto& info) {
        // Test names may hold just letters, digits and underscores, so other characters are
        // replaced: encrypted 0 turns into encrypted_0. Row names must stay distinct after the
        // replacement, because duplicate test names are rejected.
        std::string name = info.param.name;
        // Plain char may be negative, which isalnum doesn't accept, hence the cast to unsigned
        // char.
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(ClipText, CutsAtTheLimitAndNeverSplitsASurrogatePair)
{
    const QString text(200, QLatin1Char('a'));
    // The ellipsis comes on top of the limit, so the result is 121 units long.
    EXPECT_EQ(clipText(text, 120), QString(120, QLatin1Char('a')) + QChar(0x2026));
    // The emoji takes two UTF-16 units, at indexes 119 and 120. A cut at 120 would keep its first
    // half, so the cut moves back to 119 and the whole character goes.
    QString pair = QString(119, QLatin1Char('a')) + QString::fromUcs4(U"\U0001F600") + u"tail"_s;
    EXPECT_EQ(clipText(pair, 120), QString(119, QLatin1Char('a')) + QChar(0x2026));
    // A limit of 0 means no limit. A text of exactly 120 units, tested last, comes back without an
    // ellipsis.
    EXPECT_EQ(clipText(text, 0), text);
    EXPECT_EQ(clipText(u"short"_s, 120), u"short"_s);
    EXPECT_EQ(clipText(QString(120, QLatin1Char('b')), 120), QString(120, QLatin1Char('b')));
}

class StartupErrorGuardTest : public ::testing::Test {
protected:
    // The callbacks capture the fixture, so the guard must not outlive it. allowed is read when
    // the guard asks and not when it is built, which lets a test flip it halfway.
    StartupErrorGuard make()
    {
        StartupErrorGuard::Neighbours n;
        n.networkBreadcrumb = [this](const QString& m) { network << m; };
        n.errorBreadcrumb = [this](const QString& m) { errors << m; };
        n.crashReportsAllowed = [this] { return allowed; };
        n.recordCrash = [this](const CrashRecordRequest& r) {
            records.push_back(r);
            return Future<void>();
        };
        n.console = [](const QString&) {};
        return StartupErrorGuard(std::move(n));
    }

    bool allowed = true;
    QStringList network;
    QStringList errors;
    std::vector<CrashRecordRequest> records;
};

TEST_F(StartupErrorGuardTest, ATransientErrorIsOnlyANetworkBreadcrumb)
{
    StartupErrorGuard guard = make();
    // The number 111 makes this transient. The breadcrumb names the route first, then the error's
    // kind and message.
    guard.onGuardError(std::make_exception_ptr(SocketError(u"connection refused"_s, 111)));
    EXPECT_EQ(network, QStringList { u"Suppressed transient zone error: socket: connection refused"_s });
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_TRUE(records.empty());
}

TEST_F(StartupErrorGuardTest, OtherErrorsBecomeAnErrorBreadcrumbAndACrashRecordUnlessReportsAreOff)
{
    StartupErrorGuard guard = make();
    const auto error = std::make_exception_ptr(AppError(u"state"_s, u"bad state"_s));
    guard.onGuardError(error, u"frames"_s);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].crashType, u"zone_error"_s);
    EXPECT_EQ(records[0].message, u"state: bad state"_s);
    EXPECT_EQ(records[0].stack, u"frames"_s);
    EXPECT_EQ(errors, QStringList { u"ZoneError: state: bad state"_s });

    guard.onToolkitError(error);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].crashType, u"quellin_error"_s);
    EXPECT_EQ(records[1].message, QString()); // the text travels in the breadcrumb only
    EXPECT_EQ(errors.last(), u"QuellinError: state: bad state"_s);

    // Turning reports off stops the record, so the count stays at 2, but the breadcrumb is still
    // written.
    allowed = false;
    EXPECT_TRUE(guard.onPlatformError(error));
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(errors.last(), u"PlatformError: state: bad state"_s);
}

TEST_F(StartupErrorGuardTest, ThePlatformHookAlwaysAnswersHandled)
{
    StartupErrorGuard guard = make();
    // The answer is true for an error that is suppressed as transient and for one that is
    // recorded.
    EXPECT_TRUE(guard.onPlatformError(std::make_exception_ptr(SocketError(u"network is down"_s, 100))));
    EXPECT_TRUE(guard.onPlatformError(std::make_exception_ptr(AppError(u"x"_s, u"y"_s))));
    EXPECT_EQ(network, QStringList { u"Suppressed transient platform error: socket: network is down"_s });
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].crashType, u"platform_error"_s);
}

TEST_F(StartupErrorGuardTest, ASettingThatThrowsSuppressesOnlyTheRecord)
{
    StartupErrorGuard::Neighbours n;
    n.networkBreadcrumb = [](const QString&) {};
    n.errorBreadcrumb = [this](const QString& m) { errors << m; };
    // The permission check itself throws. The guard has to catch this, keep the breadcrumb and
    // treat the failed check as not allowed; an escaping exception would end the test at
    // onGuardError.
    n.crashReportsAllowed = []() -> bool { throw AppError(u"prefs"_s, u"wrong type"_s); };
    n.recordCrash = [this](const CrashRecordRequest& r) {
        records.push_back(r);
        return Future<void>();
    };
    n.console = [](const QString&) {};
    StartupErrorGuard guard(std::move(n));
    guard.onGuardError(std::make_exception_ptr(AppError(u"x"_s, u"y"_s)));
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(records.empty());
}

TEST_F(StartupErrorGuardTest, EventErrorsReachTheGuardUntilTheToolkitHooksAreInstalled)
{
    StartupErrorGuard guard = make();
    const auto error = std::make_exception_ptr(AppError(u"x"_s, u"y"_s));
    // The same error and flag give different results on either side of installToolkitHooks. Before
    // it the call lands on the zone route; after it true selects the toolkit route and false the
    // platform route.
    guard.onEventError(error, true);
    guard.installToolkitHooks();
    guard.onEventError(error, true);
    guard.onEventError(error, false);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].crashType, u"zone_error"_s);
    EXPECT_EQ(records[1].crashType, u"quellin_error"_s);
    EXPECT_EQ(records[2].crashType, u"platform_error"_s);
}

} // namespace

#include "tests/support/fake_preferences_store.h"
#include "tests/support/qt_printers.h"

namespace {

TEST(CrashReportSetting, OnlyAStoredFalseSuppressesRecords)
{
    FakePreferencesStore store;
    // With no store, or with nothing stored, records are allowed, so reporting is on by default.
    EXPECT_TRUE(StartupErrorGuard::crashReportsAllowedIn(nullptr));
    EXPECT_TRUE(StartupErrorGuard::crashReportsAllowedIn(&store));
    store.seed(u"settings_crash_report"_s, PreferenceValue(true));
    EXPECT_TRUE(StartupErrorGuard::crashReportsAllowedIn(&store));
    store.seed(u"settings_crash_report"_s, PreferenceValue(false));
    EXPECT_FALSE(StartupErrorGuard::crashReportsAllowedIn(&store));
}

} // namespace
