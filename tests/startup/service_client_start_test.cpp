/*
 * Checks the start of the service client: overrides, device, configuration and encrypted HTTP run
 * one after the other, and each leaves marks. Failing or slow overrides, device and encrypted
 * steps are marked and passed over, while a missing configuration ends the start before the
 * encrypted layer. The tests choose an outcome for each step, then either wait for the whole run
 * or move the virtual clock up to a step's time limit.
 */
#include "app/runtime/app_error.h"
#include "app/startup/service_client_start.h"
#include "tests/support/await_task.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace Qt::StringLiterals;

namespace {

// Records each step's start and the marks, and lets each step hang, fail or succeed.
class ServiceClientStartTest : public VirtualTimeTest {
protected:
    // Hang keeps a step suspended until the test completes `hung`; after that the step ends like a
    // successful one.
    enum class Outcome { Succeed, Fail, Hang };

    ServiceClientStart make()
    {
        ServiceClientStart::Steps steps;
        steps.installOverrides = [this]() -> QCoro::Task<void> {
            events << QStringLiteral("overrides");
            co_await settle(overrides);
        };
        steps.initializeDevice = [this]() -> QCoro::Task<void> {
            events << QStringLiteral("device");
            co_await settle(device);
        };
        steps.loadConfiguration = [this]() -> QCoro::Task<bool> {
            events << QStringLiteral("configuration");
            // A configuration failure must be a "bootstrap" error and not the generic one settle()
            // throws. Fail is therefore passed to settle() as Succeed and thrown below, while Hang
            // goes through unchanged.
            co_await settle(configuration == Outcome::Fail ? Outcome::Succeed : configuration);
            if (configuration == Outcome::Fail)
                throw AppError(QStringLiteral("bootstrap"), QStringLiteral("bootstrap failed"));
            co_return configured;
        };
        // A plain lambda and not a coroutine: it logs its event and hands back a future, as this
        // step's signature differs from the three before it.
        steps.initializeEncryptedHttp = [this] {
            events << QStringLiteral("encrypted_http");
            return toFuture(settle(encryptedHttp));
        };
        // The detail that comes with a mark is dropped, so the tests compare phase names only.
        steps.mark = [this](const QString& phase, const QString&) { marks << phase; };
        return ServiceClientStart(std::move(steps), clock());
    }

    QCoro::Task<void> settle(Outcome outcome)
    {
        if (outcome == Outcome::Hang)
            co_await hung.future();
        if (outcome == Outcome::Fail)
            throw AppError(QStringLiteral("step"), QStringLiteral("step failed"));
    }

    Outcome overrides = Outcome::Succeed;
    Outcome device = Outcome::Succeed;
    Outcome configuration = Outcome::Succeed;
    // False stands for a load that ends without an error but finds no configuration, which is a
    // different case from Outcome::Fail.
    bool configured = true;
    Outcome encryptedHttp = Outcome::Succeed;
    Completer<void> hung;
    QStringList events;
    QStringList marks;
};

TEST_F(ServiceClientStartTest, RunsTheStepsInOrderAndMarksEachReady)
{
    ServiceClientStart start = make();
    awaitVirtual(clock(), start.run());
    EXPECT_EQ(events, (QStringList { u"overrides"_s, u"device"_s, u"configuration"_s, u"encrypted_http"_s }));
    EXPECT_EQ(marks,
        (QStringList { u"http_overrides.init.ready"_s, u"security.device_manager.ready"_s, u"security.v3_bootstrap.start"_s,
            u"security.v3_bootstrap.ready"_s, u"security.encrypted_http.start"_s, u"security.encrypted_http.ready"_s }));
}

TEST_F(ServiceClientStartTest, ADeviceIdentifierThatCannotBeLoadedIsMarkedAndTheStartGoesOn)
{
    device = Outcome::Fail;
    ServiceClientStart start = make();
    awaitVirtual(clock(), start.run());
    EXPECT_EQ(events, (QStringList { u"overrides"_s, u"device"_s, u"configuration"_s, u"encrypted_http"_s }));
    // The device step is marked as an error, and the configuration is still loaded after it.
    EXPECT_TRUE(marks.contains(u"security.device_manager.error"_s));
    EXPECT_EQ(marks.last(), u"security.encrypted_http.ready"_s);
}

TEST_F(ServiceClientStartTest, OverridesThatHangPastTwoSecondsDoNotHoldTheRestBack)
{
    overrides = Outcome::Hang;
    ServiceClientStart start = make();
    Future<void> done = toFuture(start.run());
    advance(std::chrono::milliseconds(1999));
    // Lets queued work run first, so that a step started too early would show up in the check
    // below.
    QCoreApplication::processEvents();
    EXPECT_EQ(events, QStringList { u"overrides"_s });
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(runUntilReady(clock(), done));
    EXPECT_TRUE(marks.contains(u"http_overrides.init.error"_s));
    EXPECT_EQ(events, (QStringList { u"overrides"_s, u"device"_s, u"configuration"_s, u"encrypted_http"_s }));
    // Lets the suspended step finish while the completer and the other fixture members still
    // exist.
    hung.complete();
}

TEST_F(ServiceClientStartTest, WithoutAConfigurationTheEncryptedLayerIsNotStarted)
{
    // The first pass has the load answer false, the second has it throw. Events and marks are
    // cleared in between because the fixture is shared by both passes.
    for (const bool fails : { false, true }) {
        events.clear();
        marks.clear();
        configured = false;
        configuration = fails ? Outcome::Fail : Outcome::Succeed;
        ServiceClientStart start = make();
        awaitVirtual(clock(), start.run());
        EXPECT_EQ(events, (QStringList { u"overrides"_s, u"device"_s, u"configuration"_s })) << fails;
        EXPECT_TRUE(marks.contains(u"security.v3_bootstrap.error"_s)) << fails;
        // Both passes mark the bootstrap error, but only the thrown one adds
        // security.initialize.error.
        EXPECT_EQ(marks.contains(u"security.initialize.error"_s), fails);
    }
}

TEST_F(ServiceClientStartTest, TheEncryptedLayerGetsEightSeconds)
{
    encryptedHttp = Outcome::Hang;
    ServiceClientStart start = make();
    Future<void> done = toFuture(start.run());
    advance(std::chrono::milliseconds(7999));
    QCoreApplication::processEvents();
    EXPECT_FALSE(done.isReady());
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(runUntilReady(clock(), done));
    // Running out of the 8000 ms is marked as a timeout, apart from the error mark of a layer that
    // fails, and in both cases the start itself still ends.
    EXPECT_EQ(marks.last(), u"security.encrypted_http.timeout"_s);
    hung.complete();
}

TEST_F(ServiceClientStartTest, AFailingEncryptedLayerIsMarkedAsAnError)
{
    encryptedHttp = Outcome::Fail;
    ServiceClientStart start = make();
    awaitVirtual(clock(), start.run());
    // The wait above returns normally, so the layer's error stops at its mark and does not reach
    // the caller of run().
    EXPECT_EQ(marks.last(), u"security.encrypted_http.error"_s);
}

} // namespace
