#include "tests/storage/log_capture.h"
#include "tests/storage/settings_test_support.h"

namespace {

ConnectionHistoryEntry entry(const QString& node, qint64 seconds = 5)
{
    ConnectionHistoryEntry e;
    e.endedAt = QDateTime(QDate(2026, 2, 3), QTime(4, 5, 6, 7), Qt::LocalTime);
    e.nodeName = node;
    e.uploadMb = 1.5;
    e.downloadMb = 2;
    e.durationSeconds = seconds;
    return e;
}

QString storedText(const FakePreferencesStore& store, const QString& key)
{
    const auto v = store.persisted(key);
    return v && std::holds_alternative<QString>(*v) ? std::get<QString>(*v) : QStringLiteral("<none>");
}

const QString kHistory = QStringLiteral("settings_connection_history_v1");
const QString kColors = QStringLiteral("settings_user_theme_colors_v1");
const QString kLastUsed = QStringLiteral("settings_last_used_node");

} // namespace

// ---- Connection history ----

TEST_F(SettingsServiceTest, HistoryKeepsTheNewest80First)
{
    load();
    for (int i = 0; i < 80; ++i)
        settings.addConnectionHistory(entry(QStringLiteral("n%1").arg(i)));
    ASSERT_EQ(settings.connectionHistory().size(), 80);
    EXPECT_TRUE(await(settings.addConnectionHistory(entry(QStringLiteral("newest")))));
    const auto history = settings.connectionHistory();
    ASSERT_EQ(history.size(), 80);
    EXPECT_EQ(history.first().nodeName, QStringLiteral("newest"));
    EXPECT_EQ(history[1].nodeName, QStringLiteral("n79"));
    EXPECT_EQ(history.last().nodeName, QStringLiteral("n1"));
    EXPECT_EQ(notifications, 81);

    // What was saved loads back in the same order.
    SettingsService reread(fakePreferencesSource(store));
    reread.load().result();
    ASSERT_EQ(reread.connectionHistory().size(), 80);
    EXPECT_EQ(reread.connectionHistory().first().nodeName, QStringLiteral("newest"));
    EXPECT_EQ(reread.connectionHistory().last().nodeName, QStringLiteral("n1"));
}

TEST_F(SettingsServiceTest, EntriesWriteTheirJsonForm)
{
    EXPECT_EQ(compactJsonText(entry(QStringLiteral("Tokyo")).toJson()),
        QStringLiteral(R"({"date":"2026-02-03T04:05:06.007","node":"Tokyo","uploadMb":1.5,"downloadMb":2.0,"durationSeconds":5})"));
    ConnectionHistoryEntry full = entry(QStringLiteral("Osaka"));
    full.server = QStringLiteral("1.2.3.4");
    full.port = 443;
    full.protocol = QStringLiteral("vless");
    full.network = QStringLiteral("ws");
    full.accessLog = QList<Json> { Json { { "host", "a.example" } } };
    full.accessLog->append(Json::object());
    const Json json = full.toJson();
    EXPECT_EQ(json["server"], "1.2.3.4");
    EXPECT_EQ(json["port"], 443);
    EXPECT_EQ(json["accessLog"].size(), 2u);

    const ConnectionHistoryEntry back = ConnectionHistoryEntry::fromJson(json);
    EXPECT_EQ(back.endedAt, full.endedAt);
    EXPECT_EQ(back.port, 443);
    EXPECT_EQ(back.network, QStringLiteral("ws"));
    EXPECT_EQ(back.accessLog->first()["host"], "a.example");

    full.accessLog = QList<Json>();
    EXPECT_FALSE(full.toJson().contains("accessLog"));
}

TEST_F(SettingsServiceTest, UnreadableHistoryRecordsAreSkippedAndTheRestLoads)
{
    store->seed(kHistory,
        QStringLiteral(R"([3,"text",{"node":"good","uploadMb":1,"durationSeconds":2.9,"port":8080.7},{"node":"bad","uploadMb":"1"}])"));
    LogCapture log;
    load();
    const auto history = settings.connectionHistory();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history[0].nodeName, QStringLiteral("good"));
    EXPECT_EQ(history[0].durationSeconds, 2);
    EXPECT_EQ(history[0].port, 8080);
    EXPECT_EQ(history[0].downloadMb, 0.0);
    EXPECT_EQ(log.count(QStringLiteral("[SettingsService] Skipped unparseable connection history record: ")), 1);
}

TEST_F(SettingsServiceTest, AHistoryRecordOfTheWrongKindIsUnreadable)
{
    const char* bad[] = {
        R"({"uploadMb":"1"})",
        R"({"downloadMb":true})",
        R"({"durationSeconds":"5"})",
        R"({"port":"80"})",
        R"({"accessLog":{}})",
        R"({"accessLog":[1]})",
    };
    for (const char* text : bad)
        EXPECT_THROW(ConnectionHistoryEntry::fromJson(*parseJson(std::string(text))), HistoryRecordError) << text;
    // Texts are taken in their text form; null counts as absent.
    const auto lenient = ConnectionHistoryEntry::fromJson(*parseJson(std::string(R"({"node":12,"server":null,"protocol":"x"})")));
    EXPECT_EQ(lenient.nodeName, QStringLiteral("12"));
    EXPECT_EQ(lenient.server, std::nullopt);
    EXPECT_EQ(lenient.protocol, QStringLiteral("x"));
}

TEST_F(SettingsServiceTest, AMissingOrUnparseableDateBecomesTheLoadTime)
{
    clock().setWallTime(QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9), Qt::UTC));
    for (const char* text : { R"({"node":"a"})", R"({"node":"a","date":"yesterday"})", R"({"node":"a","date":17})" }) {
        const auto e = ConnectionHistoryEntry::fromJson(*parseJson(std::string(text)));
        EXPECT_EQ(e.endedAt, QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9), Qt::UTC)) << text;
    }
}

TEST_F(SettingsServiceTest, StoredHistoryThatIsNotAnArrayLoadsEmpty)
{
    for (const QString& text : { QStringLiteral("  "), QStringLiteral("{\"node\":\"a\"}"), QStringLiteral("[{"), QStringLiteral("null") }) {
        store->seed(kHistory, text);
        load();
        EXPECT_TRUE(settings.connectionHistory().isEmpty()) << text.toStdString();
    }
}

TEST_F(SettingsServiceTest, RemovingAnEntryOutsideTheListChangesNothing)
{
    load();
    for (int i = 0; i < 80; ++i)
        settings.addConnectionHistory(entry(QStringLiteral("n%1").arg(i)));
    notifications = 0;
    store->writeLog.clear();
    EXPECT_TRUE(await(settings.removeConnectionHistoryAt(80)));
    EXPECT_TRUE(await(settings.removeConnectionHistoryAt(-1)));
    ASSERT_EQ(settings.connectionHistory().size(), 80);
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(store->writeLog.isEmpty());

    EXPECT_TRUE(await(settings.removeConnectionHistoryAt(0)));
    EXPECT_EQ(settings.connectionHistory().first().nodeName, QStringLiteral("n78"));
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(await(settings.clearConnectionHistory()));
    EXPECT_TRUE(settings.connectionHistory().isEmpty());
    EXPECT_FALSE(store->contains(kHistory));
    EXPECT_EQ(notifications, 2);
}

TEST_F(SettingsServiceTest, AnUnpersistedHistorySaveIsReported)
{
    load();
    store->failAllWrites = true;
    LogCapture log;
    EXPECT_FALSE(await(settings.addConnectionHistory(entry(QStringLiteral("a")))));
    EXPECT_EQ(settings.connectionHistory().size(), 1);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(log.count(QStringLiteral("[SettingsService] Connection history could not be persisted")), 1);
    EXPECT_FALSE(await(settings.clearConnectionHistory()));
}

// ---- Last-used node ----

TEST_F(SettingsServiceTest, LastUsedNodeIsStoredTrimmedAndBlankNamesAreRefused)
{
    load();
    EXPECT_FALSE(await(settings.setLastUsedNode(QStringLiteral("   "))));
    EXPECT_TRUE(store->writeLog.isEmpty());
    EXPECT_TRUE(await(settings.setLastUsedNode(QStringLiteral("  Tokyo 2 "))));
    EXPECT_EQ(settings.lastUsedNode(), QStringLiteral("Tokyo 2"));
    EXPECT_EQ(storedText(*store, kLastUsed), QStringLiteral("Tokyo 2"));
    EXPECT_EQ(notifications, 0);
}

TEST_F(SettingsServiceTest, AnUnconfirmedLastUsedNodeWriteRestoresThePreviousState)
{
    const struct {
        const char* name;
        bool readBackDiffers;
        bool failPersist;
    } cases[] = {
        { "read back differs", true, false },
        { "not persisted", false, true },
    };
    for (const auto& c : cases) {
        auto fresh = std::make_shared<FakePreferencesStore>();
        fresh->seed(kLastUsed, QStringLiteral("Old"));
        SettingsService service(fakePreferencesSource(fresh));
        service.load().result();
        if (c.readBackDiffers)
            fresh->readBackAfterSet.insert(kLastUsed, QStringLiteral("Other"));
        if (c.failPersist)
            fresh->failWritesFor = { kLastUsed };
        auto result = service.setLastUsedNode(QStringLiteral("New"));
        EXPECT_FALSE(result.result()) << c.name;
        EXPECT_EQ(service.lastUsedNode(), QStringLiteral("Old")) << c.name;
        EXPECT_EQ(fresh->writeLog, (QStringList { QStringLiteral("set ") + kLastUsed, QStringLiteral("set ") + kLastUsed })) << c.name;
        if (c.readBackDiffers) {
            EXPECT_EQ(storedText(*fresh, kLastUsed), QStringLiteral("Old")) << c.name;
        }
    }

    // With nothing stored before, the failed write is removed again.
    load();
    store->readBackAfterSet.insert(kLastUsed, QStringLiteral("Other"));
    EXPECT_FALSE(await(settings.setLastUsedNode(QStringLiteral("New"))));
    EXPECT_FALSE(store->contains(kLastUsed));
    EXPECT_EQ(settings.lastUsedNode(), std::nullopt);
}

TEST_F(SettingsServiceTest, LastUsedNodeWritesRunOneAtATimeInCallOrder)
{
    load();
    store->holdWrites = true;
    QStringList completed;
    auto first = settings.setLastUsedNode(QStringLiteral("A"));
    auto second = settings.setLastUsedNode(QStringLiteral("B"));
    first.onReady([&] { completed << QStringLiteral("A"); });
    second.onReady([&] { completed << QStringLiteral("B"); });
    EXPECT_EQ(store->heldWrites(), 1);
    store->releaseNextWrite();
    EXPECT_EQ(completed, QStringList { QStringLiteral("A") });
    store->releaseNextWrite();
    EXPECT_EQ(completed, (QStringList { QStringLiteral("A"), QStringLiteral("B") }));
    EXPECT_TRUE(second.result());
    EXPECT_EQ(settings.lastUsedNode(), QStringLiteral("B"));
}

TEST_F(SettingsServiceTest, AThrowingLastUsedNodeWriteFailsOnlyItsCaller)
{
    load();
    store->throwOnWriteFor = { kLastUsed };
    auto failing = settings.setLastUsedNode(QStringLiteral("A"));
    EXPECT_THROW(failing.result(), PreferencesIoError);
    store->throwOnWriteFor.clear();
    EXPECT_TRUE(await(settings.setLastUsedNode(QStringLiteral("B"))));
}

// ---- Personal theme colours ----

TEST_F(SettingsServiceTest, HexColorsAreTrimmedUpperCasedAndChecked)
{
    EXPECT_EQ(parseHexColor(QStringLiteral("  #a1b2c3 "), QStringLiteral("primaryColor")), QStringLiteral("#A1B2C3"));
    EXPECT_EQ(parseHexColor(std::nullopt, QStringLiteral("primaryColor")), std::nullopt);
    for (const char* bad : { "#abc", "a1b2c3", "#a1b2c3d", "#ggg000", "" }) {
        try {
            parseHexColor(QString::fromLatin1(bad), QStringLiteral("darkNavigationColor"));
            ADD_FAILURE() << bad << " was accepted";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Expected #RRGGBB"));
            EXPECT_EQ(e.name(), QStringLiteral("darkNavigationColor"));
        }
    }
    EXPECT_FALSE(isHexColor(QStringLiteral("#AABBCC\n")));
}

TEST_F(SettingsServiceTest, SavingColorsStoresOneVersionedDocumentAndNotifies)
{
    load();
    auto saved = settings.setPersonalThemeColors(QStringLiteral(" #a1b2c3 "), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(saved.isReady());
    saved.result();
    EXPECT_EQ(storedText(*store, kColors),
        QStringLiteral(
            R"({"version":1,"primaryColor":"#A1B2C3","lightBackgroundColor":null,"lightNavigationColor":null,"darkBackgroundColor":null,"darkNavigationColor":null})"));
    EXPECT_EQ(settings.primaryColor(), QStringLiteral("#A1B2C3"));
    EXPECT_EQ(notifications, 1);

    // The same colours again: nothing is written or notified.
    store->writeLog.clear();
    settings.setPersonalThemeColors(QStringLiteral("#A1B2C3"), std::nullopt, std::nullopt, std::nullopt, std::nullopt).result();
    EXPECT_TRUE(store->writeLog.isEmpty());
    EXPECT_EQ(notifications, 1);
}

TEST_F(SettingsServiceTest, AMalformedColorStoresNothing)
{
    load();
    auto saved
        = settings.setPersonalThemeColors(QStringLiteral("#a1b2c3"), QStringLiteral("#abc"), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(errorMessage(saved), QStringLiteral("Expected #RRGGBB"));
    EXPECT_THROW(saved.result(), ArgumentError);
    EXPECT_TRUE(store->writeLog.isEmpty());
    EXPECT_EQ(settings.primaryColor(), std::nullopt);
}

TEST_F(SettingsServiceTest, FormerColorKeysMigrateIntoTheDocument)
{
    store->seed(QStringLiteral("settings_user_primary_color"), QStringLiteral("#aabbcc"));
    store->seed(QStringLiteral("settings_user_light_background_color"), QStringLiteral("#111111"));
    store->seed(QStringLiteral("settings_user_light_navigation_color"), QStringLiteral(" #FFFFFF")); // not trimmed: invalid
    store->seed(QStringLiteral("settings_user_dark_background_color"), QStringLiteral("#010203"));
    store->seed(QStringLiteral("settings_user_dark_navigation_color"), QStringLiteral("#222222"));
    load();
    EXPECT_EQ(settings.primaryColor(), QStringLiteral("#AABBCC"));
    EXPECT_EQ(settings.lightBackgroundColor(), QStringLiteral("#111111"));
    EXPECT_EQ(settings.lightNavigationColor(), std::nullopt);
    EXPECT_EQ(settings.darkBackgroundColor(), QStringLiteral("#010203"));
    EXPECT_EQ(settings.darkNavigationColor(), QStringLiteral("#222222"));
    EXPECT_EQ(parseThemeColorsDocument(storedText(*store, kColors)), settings.personalThemeColors());
    for (const char* key : { "settings_user_primary_color", "settings_user_light_background_color", "settings_user_light_navigation_color",
             "settings_user_dark_background_color", "settings_user_dark_navigation_color" })
        EXPECT_FALSE(store->contains(QString::fromLatin1(key))) << key;
}

TEST_F(SettingsServiceTest, AnInvalidDocumentFallsBackToTheFormerKeysAndKeepsBoth)
{
    const struct {
        const char* name;
        PreferenceValue document;
        const char* log;
    } cases[] = {
        { "version 2", PreferenceValue(QStringLiteral(R"({"version":2,"primaryColor":"#000000"})")),
            "Ignoring invalid personal theme colors (ThemeColorsFormatError)" },
        { "field not text", PreferenceValue(QStringLiteral(R"({"version":1,"primaryColor":5})")),
            "Ignoring invalid personal theme colors (ThemeColorsFormatError)" },
        { "malformed colour", PreferenceValue(QStringLiteral(R"({"version":1,"primaryColor":"#12"})")),
            "Ignoring invalid personal theme colors (ArgumentError)" },
        { "not text", PreferenceValue(true), "Failed to read \"settings_user_theme_colors_v1\"" },
    };
    for (const auto& c : cases) {
        auto fresh = std::make_shared<FakePreferencesStore>();
        fresh->seed(kColors, c.document);
        fresh->seed(QStringLiteral("settings_user_primary_color"), QStringLiteral("#abcdef"));
        SettingsService service(fakePreferencesSource(fresh));
        LogCapture log;
        service.load().result();
        EXPECT_EQ(service.primaryColor(), QStringLiteral("#ABCDEF")) << c.name;
        EXPECT_EQ(fresh->persisted(kColors), c.document) << c.name;
        EXPECT_TRUE(fresh->contains(QStringLiteral("settings_user_primary_color"))) << c.name;
        EXPECT_EQ(log.count(QString::fromUtf8(c.log)), 1) << c.name << " " << log.lines().join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(SettingsServiceTest, AValidDocumentWinsAndLeftoverFormerKeysAreRemoved)
{
    store->seed(kColors, QStringLiteral(R"({"version":1,"darkNavigationColor":"#0a0b0c"})"));
    store->seed(QStringLiteral("settings_user_primary_color"), QStringLiteral("#abcdef"));
    load();
    EXPECT_EQ(settings.primaryColor(), std::nullopt);
    EXPECT_EQ(settings.darkNavigationColor(), QStringLiteral("#0A0B0C"));
    EXPECT_FALSE(store->contains(QStringLiteral("settings_user_primary_color")));
}

TEST_F(SettingsServiceTest, AFailedMigrationKeepsTheFormerKeys)
{
    store->seed(QStringLiteral("settings_user_primary_color"), QStringLiteral("#abcdef"));
    store->failWritesFor = { kColors };
    LogCapture log;
    load();
    EXPECT_EQ(settings.primaryColor(), QStringLiteral("#ABCDEF"));
    EXPECT_TRUE(store->contains(QStringLiteral("settings_user_primary_color")));
    EXPECT_EQ(log.count(QStringLiteral("[SettingsService] Failed to migrate personal theme colors")), 1);
}

TEST_F(SettingsServiceTest, AnUnconfirmedColorSaveRollsBackAndFails)
{
    const QString previous = PersonalThemeColors { QStringLiteral("#111111"), {}, {}, {}, {} }.toJson();
    store->seed(kColors, previous);
    load();
    notifications = 0;

    store->readBackAfterSet.insert(kColors, QStringLiteral("{}"));
    LogCapture log;
    auto saved = settings.setPersonalThemeColors(QStringLiteral("#222222"), {}, {}, {}, {});
    EXPECT_THROW(saved.result(), ThemeColorsPersistError);
    EXPECT_EQ(errorMessage(saved), QStringLiteral("Failed to persist personal theme colors"));
    EXPECT_EQ(settings.primaryColor(), QStringLiteral("#111111"));
    EXPECT_EQ(storedText(*store, kColors), previous);
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(log.count(QStringLiteral("[SettingsService] Failed to persist personal theme colors (ThemeColorsPersistError)")), 1);

    // A throwing store: the same error reaches the caller, and the rollback is tried.
    store->readBackAfterSet.clear();
    store->throwOnWriteFor = { kColors };
    auto thrown = settings.setPersonalThemeColors(QStringLiteral("#333333"), {}, {}, {}, {});
    EXPECT_THROW(thrown.result(), PreferencesIoError);
    EXPECT_EQ(log.count(QStringLiteral("Failed to restore personal theme colors (PreferencesIoError)")), 1);
    EXPECT_EQ(settings.primaryColor(), QStringLiteral("#111111"));
}

TEST_F(SettingsServiceTest, ColorSavesRunOneAtATime)
{
    load();
    store->holdWrites = true;
    auto first = settings.setPersonalThemeColors(QStringLiteral("#000001"), {}, {}, {}, {});
    auto second = settings.setPersonalThemeColors(QStringLiteral("#000002"), {}, {}, {}, {});
    EXPECT_EQ(store->heldWrites(), 1);
    store->releaseNextWrite();
    EXPECT_TRUE(first.isReady());
    EXPECT_EQ(settings.primaryColor(), QStringLiteral("#000001"));
    store->releaseAllWrites();
    ASSERT_TRUE(second.isReady());
    second.result();
    EXPECT_EQ(settings.primaryColor(), QStringLiteral("#000002"));

    // Back to the first colours while nothing is pending: saved again, since they changed.
    store->holdWrites = false;
    settings.setPersonalThemeColors(QStringLiteral("#000001"), {}, {}, {}, {}).result();
    EXPECT_EQ(settings.primaryColor(), QStringLiteral("#000001"));
}

TEST_F(SettingsServiceTest, AnActionOnTheWriteChainWaitsForTheLastUsedNodeWrite)
{
    load();
    store->holdWrites = true;
    QStringList order;
    auto write = settings.setLastUsedNode(QStringLiteral("A"));
    write.onReady([&] { order << QStringLiteral("write"); });
    // The action suspends on a store write of its own, so its captures must outlive the call.
    const QString label = QStringLiteral("action");
    auto action = settings.runOnSettingsWriteChain<int>([&order, label, this]() -> QCoro::Task<int> {
        co_await store->setBool(QStringLiteral("k"), true);
        order << label;
        co_return 7;
    });
    EXPECT_TRUE(order.isEmpty());
    store->releaseNextWrite();
    EXPECT_EQ(order, QStringList { QStringLiteral("write") });
    store->releaseNextWrite();
    EXPECT_EQ(order, (QStringList { QStringLiteral("write"), QStringLiteral("action") }));
    EXPECT_EQ(action.result(), 7);

    // A serialized last-used-node write queued after the action waits for it in turn.
    auto serialized = settings.serializedWrite(QStringLiteral("B"));
    serialized.onReady([&] { order << QStringLiteral("serialized"); });
    auto blocking = settings.runOnSettingsWriteChain<int>([this]() -> QCoro::Task<int> {
        co_await store->setBool(QStringLiteral("k"), false);
        co_return 8;
    });
    auto after = settings.serializedWrite(QStringLiteral("C"));
    store->releaseNextWrite();
    EXPECT_TRUE(serialized.result());
    EXPECT_FALSE(blocking.isReady());
    EXPECT_FALSE(after.isReady());
    store->releaseNextWrite();
    store->releaseNextWrite();
    EXPECT_TRUE(after.result());
    EXPECT_EQ(settings.lastUsedNode(), QStringLiteral("C"));
}
