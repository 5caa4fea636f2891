// Storage diagnostics: notes, the summary lines, the key-state breadcrumb, the diagnostic
// outbox with its daily caps, delivery to the sink and the event ids.

#include "tests/storage/secure/secure_storage_rig.h"

#include "app/storage/secure/secure_store_core.h"
#include "app/storage/secure/storage_diag_event.h"
#include "app/storage/secure/storage_diagnostic_outbox.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/known_answer_vectors.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

TEST(StorageDiagnosticsNotes, KeepTheLastSixteenAndAddABreadcrumbForEachNewOne)
{
    QStringList crumbs;
    StorageDiagnostics diagnostics([&crumbs](const QString& message) { crumbs << message; });
    EXPECT_TRUE(diagnostics.note(QStringLiteral("n0")));
    EXPECT_FALSE(diagnostics.note(QStringLiteral("n0")));
    for (int i = 1; i < 17; ++i)
        diagnostics.note(QStringLiteral("n%1").arg(i));
    EXPECT_EQ(diagnostics.notes().size(), 16);
    EXPECT_FALSE(diagnostics.notes().contains(QStringLiteral("n0")));
    EXPECT_EQ(crumbs.size(), 17);
    // A dropped note counts as new again.
    EXPECT_TRUE(diagnostics.note(QStringLiteral("n0")));
    EXPECT_EQ(crumbs.size(), 18);
}

TEST(StorageDiagnosticsNotes, TheSummaryLinesCarryTheKeyStateAndTheNewestNotes)
{
    StorageDiagnostics diagnostics;
    diagnostics.setKeyState(QStringLiteral("bare"), QStringLiteral("machine_id:ok:3"), QStringLiteral("-"), QStringLiteral("0a1b2c3d"), 0,
        QStringLiteral("-"), QStringLiteral("legacy_full"), QStringLiteral("-"));
    EXPECT_EQ(diagnostics.summaryLine(),
        QStringLiteral("mode=legacy_full id=machine_id:ok:3 kr=- lk=0 q=0 lock=- host=bare/pin=- launch=0a1b2c3d"));
    EXPECT_EQ(diagnostics.crashSummary(), diagnostics.summaryLine());
    diagnostics.note(QStringLiteral("backup[user_id]=overwritten_unreadable"));
    for (int i = 0; i < 3; ++i)
        diagnostics.note(QStringLiteral("decrypt[user_id]=none"));
    EXPECT_EQ(diagnostics.crashSummary(),
        diagnostics.summaryLine() + QStringLiteral(" events=backup[user_id]=overwritten_unreadable decrypt[user_id]=none(x3)"));

    diagnostics.setKeyState(QString(300, QLatin1Char('h')), QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"), 0,
        QStringLiteral("-"), QStringLiteral("legacy_full"), QStringLiteral("-"));
    EXPECT_EQ(diagnostics.summaryLine().size(), 200);
    for (int i = 0; i < 16; ++i)
        diagnostics.note(QStringLiteral("note-number-%1-").arg(i) + QString(40, QLatin1Char('x')));
    EXPECT_LE(diagnostics.crashSummary().size(), 500 + 8);
    EXPECT_TRUE(diagnostics.crashSummary().contains(QLatin1String("note-number-15-")));
    EXPECT_FALSE(diagnostics.crashSummary().contains(QLatin1String("note-number-0-")));
}

TEST(StorageDiagnosticsNotes, TheKeyStateBreadcrumbComesOncePerLockedSignature)
{
    QStringList crumbs;
    StorageDiagnostics diagnostics([&crumbs](const QString& message) { crumbs << message; });
    auto locked = [&diagnostics](const QString& lock, const QString& id) {
        diagnostics.setKeyState(QStringLiteral("bare"), id, QStringLiteral("-"), QStringLiteral("0a1b2c3d"), 0, lock,
            QStringLiteral("locked"), QStringLiteral("-"));
    };
    diagnostics.setKeyState(QStringLiteral("bare"), QStringLiteral("machine_id:ok:1"), QStringLiteral("-"), QStringLiteral("0a1b2c3d"), 0,
        QStringLiteral("-"), QStringLiteral("legacy_full"), QStringLiteral("-"));
    EXPECT_TRUE(crumbs.isEmpty());
    locked(QStringLiteral("absent_expected"), QStringLiteral("machine_id:absent:1"));
    locked(QStringLiteral("absent_expected"), QStringLiteral("machine_id:absent:9")); // only the elapsed time differs
    ASSERT_EQ(crumbs.size(), 1);
    EXPECT_TRUE(crumbs.at(0).startsWith(QLatin1String("key_state mode=locked id=machine_id:absent:1")));
    locked(QStringLiteral("machine_id_load"), QStringLiteral("machine_id:failed:1"));
    EXPECT_EQ(crumbs.size(), 2);
}

class DiagnosticOutbox : public SecureStorageTest {
protected:
    DiagnosticOutbox()
    {
        fake = std::make_shared<FakePreferencesStore>();
        rig.store = fake;
    }
    // A sink that takes every event it is given.
    void installCountingSink(int& reports)
    {
        rig.diagnostics->installSink(storageDiagnosticSink([&reports](const StorageDiagReport&) {
            ++reports;
            return Future<bool>::ready(true);
        }));
    }
    std::shared_ptr<FakePreferencesStore> fake;
};

TEST_F(DiagnosticOutbox, AReasonIsStoredOncePerRunAndPerDayAndTwelveADay)
{
    SecureStorageService& storage = rig.startReady();
    EXPECT_TRUE(settle(storage.reportDiagnostic(QStringLiteral("state_backup"), Json { { "key", "user_id" }, { "gone", nullptr } })));
    EXPECT_FALSE(settle(storage.reportDiagnostic(QStringLiteral("state_backup"))));
    const Json event = storage.readDiagnosticOutbox().value(0);
    EXPECT_EQ(event.at("reason"), "state_backup");
    EXPECT_EQ(event.at("fields"), (Json { { "key", "user_id" } }));
    EXPECT_EQ(event.at("launch_id"), storage.launchId().toStdString());
    EXPECT_EQ(event.at("event_time_utc"), "2026-03-01T12:00:00.000Z");
    EXPECT_EQ(event.at("app_version"), "1.2.40+767");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}$")).match(text(event.at("id"))).hasMatch());

    // The next run of the same day does not store it again.
    SecureStorageService& second = rig.startReady();
    EXPECT_FALSE(settle(second.reportDiagnostic(QStringLiteral("state_backup"))));
    for (int i = 0; i < 11; ++i)
        EXPECT_TRUE(settle(second.reportDiagnostic(QStringLiteral("reason_%1").arg(i))));
    EXPECT_FALSE(settle(second.reportDiagnostic(QStringLiteral("reason_12"))));
    EXPECT_EQ(second.readDiagnosticOutbox().size(), 12);

    // The next UTC day counts anew and drops yesterday's reasons from the day map.
    clock().setWallTime(clock().wallNow().addDays(1));
    SecureStorageService& third = rig.startReady();
    EXPECT_TRUE(settle(third.reportDiagnostic(QStringLiteral("state_backup"))));
    const Json days = *parseJson(fake->getString(QStringLiteral("storage_meta_v1_nonfatal_days"))->toUtf8());
    EXPECT_EQ(days, (Json { { "_day", "2026-03-02" }, { "_count", 1 }, { "state_backup", "2026-03-02" } }));
}

TEST_F(DiagnosticOutbox, KeepsTheNewestThirtyTwo)
{
    Json outbox = Json::array();
    for (int i = 0; i < 32; ++i)
        outbox.push_back(Json {
            { "id", QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0')).toStdString() }, { "reason", "old" }, { "launch_id", "x" } });
    fake->seed(QStringLiteral("storage_meta_v1_diag_outbox"), compactJsonText(outbox));
    SecureStorageService& storage = rig.startReady();
    EXPECT_TRUE(settle(storage.reportDiagnostic(QStringLiteral("fresh"))));
    const QList<Json> stored = storage.readDiagnosticOutbox();
    ASSERT_EQ(stored.size(), 32);
    EXPECT_EQ(stored.first().at("id"), "00000001");
    EXPECT_EQ(stored.last().at("reason"), "fresh");
}

TEST_F(DiagnosticOutbox, AReasonReportedBeforeThePreferencesOpenIsLostForTheRun)
{
    SecureStorageService& storage = rig.start();
    EXPECT_FALSE(settle(storage.reportDiagnostic(QStringLiteral("early"))));
    settle(storage.ready());
    EXPECT_FALSE(settle(storage.reportDiagnostic(QStringLiteral("early"))));
    EXPECT_TRUE(storage.readDiagnosticOutbox().isEmpty());
}

TEST_F(DiagnosticOutbox, DeliveryStopsAtTheFirstRefusalAndKeepsTheRest)
{
    Json outbox = Json::array();
    outbox.push_back(Json { { "id", "aaaaaaaa" }, { "reason", "one" }, { "launch_id", "0a1b2c3d" } });
    outbox.push_back(Json { { "id", "bbbbbbbb" }, { "reason", "two" }, { "launch_id", "0a1b2c3d" } });
    outbox.push_back(Json { { "id", "cccccccc" }, { "reason", "three" }, { "launch_id", "0a1b2c3d" } });
    fake->seed(QStringLiteral("storage_meta_v1_diag_outbox"), compactJsonText(outbox));
    SecureStorageService& storage = rig.startReady();
    QList<StorageDiagReport> reports;
    bool refuseTwo = true;
    // Installing the sink delivers what is stored.
    rig.diagnostics->installSink(storageDiagnosticSink([&reports, &refuseTwo](const StorageDiagReport& report) {
        reports << report;
        return Future<bool>::ready(!(refuseTwo && report.errorType == QLatin1String("two")));
    }));
    settle(storage.pendingWrite());
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports.at(0).traceId, QStringLiteral("ss-0a1b2c3d-one"));
    EXPECT_EQ(reports.at(0).context, QStringLiteral("secure_storage"));
    EXPECT_EQ(reports.at(0).source, QStringLiteral("secure_storage"));
    EXPECT_EQ(reports.at(0).details, (Json { { "launch_id", "0a1b2c3d" } }));
    EXPECT_EQ(
        reports.at(0).eventId, StorageDiagEvent::eventIdFor(QStringLiteral("0a1b2c3d"), QStringLiteral("aaaaaaaa"), QStringLiteral("one")));
    QStringList left;
    for (const Json& event : storage.readDiagnosticOutbox())
        left << text(event.at("reason"));
    EXPECT_EQ(left, (QStringList { QStringLiteral("two"), QStringLiteral("three") }));

    // The next flush goes on in the stored order.
    refuseTwo = false;
    settle(storage.flushDiagnosticOutbox());
    ASSERT_EQ(reports.size(), 4);
    EXPECT_EQ(reports.at(2).errorType, QStringLiteral("two"));
    EXPECT_EQ(reports.at(3).errorType, QStringLiteral("three"));
    EXPECT_FALSE(fake->contains(QStringLiteral("storage_meta_v1_diag_outbox")));
}

TEST_F(DiagnosticOutbox, AnEventThatDoesNotConvertIsDroppedUnsent)
{
    fake->seed(QStringLiteral("storage_meta_v1_diag_outbox"), QStringLiteral(R"([{"id":"a","reason":"r"},"not an object"])"));
    SecureStorageService& storage = rig.startReady();
    int reports = 0;
    installCountingSink(reports);
    settle(storage.flushDiagnosticOutbox());
    EXPECT_EQ(reports, 0);
    EXPECT_FALSE(fake->contains(QStringLiteral("storage_meta_v1_diag_outbox")));
}

TEST_F(DiagnosticOutbox, NothingIsDeliveredWhileLocked)
{
    rig.source.readings = { FakeHardwareIdSource::failed() };
    fake->seed(QStringLiteral("storage_meta_v1_diag_outbox"), QStringLiteral(R"([{"id":"a","reason":"r","launch_id":"l"}])"));
    SecureStorageService& storage = rig.start();
    EXPECT_TRUE(failureOf(storage.ready()));
    int reports = 0;
    installCountingSink(reports);
    settle(storage.flushDiagnosticOutbox());
    EXPECT_EQ(reports, 0);
}

TEST(StorageDiagEvents, IdsMatchTheKnownAnswers)
{
    const Json vectors = loadVectors(QStringLiteral("storage/secure_storage_tags.json"));
    ASSERT_FALSE(vectors.value("events", Json::array()).empty());
    const QRegularExpression shape(QStringLiteral("^event-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    for (const Json& row : vectors.at("events")) {
        const QString id = StorageDiagEvent::eventIdFor(text(row.at("launchId")), text(row.at("id")), text(row.at("reason")));
        EXPECT_EQ(id, text(row.at("eventId")));
        EXPECT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
    }
    const std::optional<StorageDiagEvent> event
        = StorageDiagEvent::fromJson(Json { { "id", "deadbeef" }, { "reason", "locked" }, { "launch_id", "0a1b2c3d" },
            { "fields", { { "detail", "absent_expected" } } }, { "event_time_utc", "2026-03-01T12:00:00.000Z" }, { "app_version", 5 } });
    ASSERT_TRUE(event);
    EXPECT_EQ(event->eventId, text(vectors.at("events").at(0).at("eventId")));
    EXPECT_EQ(event->fields,
        (Json { { "detail", "absent_expected" }, { "launch_id", "0a1b2c3d" }, { "event_time_utc", "2026-03-01T12:00:00.000Z" } }));
    EXPECT_EQ(StorageDiagEvent::fromJson(Json { { "id", "" }, { "reason", "r" }, { "launch_id", "l" } })->eventId, std::nullopt);
    EXPECT_FALSE(StorageDiagEvent::fromJson(Json { { "reason", 3 }, { "launch_id", "l" } }));
}

TEST(StorageDiagEvents, FieldsAreNormalised)
{
    const Json fields { { "text", "t" }, { "n", 3 }, { "b", false }, { "gone", nullptr }, { "list", { "a", 1, true } },
        { "map", { { "k", 1 } } } };
    EXPECT_EQ(StorageDiagnosticOutbox::normaliseFields(fields),
        (Json { { "text", "t" }, { "n", 3 }, { "b", false }, { "list", { "a", "1", "true" } }, { "map", R"({"k":1})" } }));
}

// The process's storage is made once and outlives the clock that was current then (each test
// installs its own): without a clock of its own it reads the clock in force.
TEST(SecureStoreCoreWithoutAClock, ReadsTheProcessClockInForce)
{
    FakeHostFacts facts;
    FakeHardwareIdSource source;
    HardwareIdProvider provider(source);
    StorageDiagnostics diagnostics([](const QString&) {});
    std::unique_ptr<SecureStoreCore> core;
    {
        ScopedVirtualClock madeUnder;
        madeUnder.clock.setWallTime(QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC));
        SecureStoreCore::Dependencies dependencies;
        dependencies.hostFacts = &facts;
        dependencies.hardware = &provider;
        dependencies.diagnostics = &diagnostics;
        dependencies.journal = [](const QString&, const QString&) {};
        core = std::make_unique<SecureStoreCore>(std::move(dependencies));
    }
    ScopedVirtualClock current;
    current.clock.setWallTime(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
    EXPECT_EQ(core->nowSeconds(), QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC).toSecsSinceEpoch());
    EXPECT_EQ(&core->clock(), &current.clock);
}

} // namespace
