/*
 * Checks the small helpers that startup shares: wording for network errors, conversion of
 * transport errors, Windows release names, shell quoting, the runtime version record and local
 * time parsing. The tests are independent of one another and call the helpers directly. The
 * quoting test goes further and hands the built command line to a real sh, so it needs one on the
 * path. Where time or an asynchronous answer matters, a virtual clock or a hand-completed future
 * keeps the result exact.
 */
#include "app/api/api_exception.h"
#include "app/platform/shell_quote.h"
#include "app/runtime/local_time.h"
#include "app/startup/desktop/app_runtime_info.h"
#include "app/startup/friendly_network_error.h"
#include "app/startup/windows_version.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QSignalSpy>

using namespace Qt::StringLiterals;

namespace {

const NetworkErrorTexts kTexts { u"T"_s, u"N"_s, u"S"_s };

TEST(FriendlyNetworkError, PicksTheTextByWhatTheErrorSays)
{
    EXPECT_EQ(friendlyNetworkError(u"request Timeout after 20s"_s, kTexts), u"T"_s);
    EXPECT_EQ(friendlyNetworkError(u"Connection refused"_s, kTexts), u"N"_s);
    EXPECT_EQ(friendlyNetworkError(u"DNS lookup failed"_s, kTexts), u"N"_s);
    EXPECT_EQ(friendlyNetworkError(u"HTTP 503 from origin"_s, kTexts), u"S"_s);
    // A text that fits none of the rules gets the timeout wording, so T is also the fallback.
    EXPECT_EQ(friendlyNetworkError(u"something else"_s, kTexts), u"T"_s);
}

TEST(ApiExceptionFromEncryptedHttp, KeepsCodeFlagsAndTraceIdentifier)
{
    // The third flag comes out as responseRejected and the first as serverReported; the two cases
    // set one flag apiece, so a swap would show.
    EncryptedHttpException plain(
        u"bad signature"_s, 500, EncryptedHttpFlags { false, false, true, std::nullopt, std::nullopt, std::nullopt });
    const ApiException rejected = ApiException::fromEncryptedHttp(plain);
    EXPECT_EQ(rejected.serviceCode(), 500);
    EXPECT_TRUE(rejected.responseRejected());
    EXPECT_FALSE(rejected.serverReported());
    EXPECT_TRUE(rejected.traceId().isEmpty());

    EncryptedHttpException stated(u"no plan"_s, 4004, EncryptedHttpFlags { true, false, false, std::nullopt, std::nullopt, std::nullopt });
    stated.setTraceId(u"trace-1"_s);
    const ApiException reported = ApiException::fromEncryptedHttp(stated);
    EXPECT_TRUE(reported.serverReported());
    EXPECT_FALSE(reported.responseRejected());
    EXPECT_EQ(reported.traceId(), u"trace-1"_s);
    EXPECT_EQ(reported.message(), u"no plan"_s);
}

TEST(WindowsVersionName, NamesTheRelease)
{
    // Windows 11 still reports major version 10, so the build number decides: 22000 is named 11
    // while 21999 is still 10.
    EXPECT_EQ((WindowsVersionNumber { 10, 0, 22000 }).displayName(), u"Windows 11"_s);
    EXPECT_EQ((WindowsVersionNumber { 10, 0, 21999 }).displayName(), u"Windows 10"_s);
    EXPECT_EQ((WindowsVersionNumber { 6, 1, 7601 }).displayName(), u"Windows 7"_s);
    EXPECT_EQ((WindowsVersionNumber { 5, 1, 2600 }).displayName(), u"Windows 5.1"_s);
    EXPECT_EQ((WindowsVersionNumber { 10, 0, 22631 }).text(), u"10.0.22631"_s);
    EXPECT_TRUE((WindowsVersionNumber { 6, 3, 9600 }).isLegacyWindows());
}

TEST(ShellQuote, NoCraftedValueLeavesItsQuotes)
{
    const QStringList crafted { u"a b"_s, u"'; touch pwned; echo '"_s, u"$(id)"_s, u"`id`"_s, u"x\"y"_s, u"back\\slash"_s, u"*"_s,
        QString() };
    // printf reuses its format for the remaining arguments, so a correctly quoted value comes out
    // on a line of its own, unchanged.
    const QString line = shellCommandLine(u"printf"_s, QStringList { u"%s\\n"_s } + crafted);
    QProcess sh;
    sh.start(u"sh"_s, { u"-c"_s, line });
    ASSERT_TRUE(sh.waitForFinished(10000));
    // The output ends in a newline, so the split gives one element more than crafted; mid drops
    // it.
    const QStringList printed = QString::fromUtf8(sh.readAllStandardOutput()).split(u'\n');
    EXPECT_EQ(printed.mid(0, crafted.size()), crafted);
}

class AppRuntimeInfoTest : public VirtualTimeTest { };

TEST_F(AppRuntimeInfoTest, RefreshesJoinAndPublishOnlyChanges)
{
    int queries = 0;
    // The query stays unanswered until complete is called, so the second refresh arrives while the
    // first is in flight and has to join it: one query, two futures.
    Completer<std::optional<QString>> answer;
    AppRuntimeInfo info(u" 1.2.40 "_s, u"767"_s, [&] {
        ++queries;
        return answer.future();
    });
    QSignalSpy changed(&info, &AppRuntimeInfo::infoChanged);
    EXPECT_EQ(info.info().version, u"1.2.40"_s);
    const Future<void> first = info.refreshCoreVersion();
    const Future<void> second = info.refreshCoreVersion();
    EXPECT_EQ(queries, 1);
    answer.complete(u"  0.9.1 "_s);
    EXPECT_TRUE(first.isReady() && second.isReady());
    EXPECT_EQ(info.info().coreVersion, u"0.9.1"_s);
    EXPECT_EQ(changed.count(), 1);
    // Publishing an equal value emits nothing, so the signal count stays at 1.
    info.publish(info.info());
    EXPECT_EQ(changed.count(), 1);
}

TEST(LocalTime, UnparsableTextsFallBackToNowPlusSeconds)
{
    ScopedVirtualClock time;
    const QDateTime now = time.clock.wallNow();
    EXPECT_EQ(parseLocalTimeOr(u"not a date"_s, 180, time.clock), now.addSecs(180).toLocalTime());
    EXPECT_EQ(parseLocalTimeOr(std::nullopt, 5, time.clock), now.addSecs(5).toLocalTime());
    // The Z marks UTC. The result keeps that instant in local time, so comparing after toUTC holds
    // in any time zone.
    const QDateTime parsed = parseLocalTimeOr(u"2026-01-02T03:04:05Z"_s, 180, time.clock);
    EXPECT_EQ(parsed.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(parsed.toUTC(), QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
}

} // namespace
