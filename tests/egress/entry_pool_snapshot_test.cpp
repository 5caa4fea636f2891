/*
 * Checks how an account becomes a scope key and how a pool document becomes a snapshot. The
 * parsing tests build small JSON documents with address() and document(), change one part and look
 * at what is kept, skipped or refused. A bad address, pool, host or failback policy costs only
 * that part, while a bad version, hosts section or truncated flag refuses the whole document. The
 * cache tests write a snapshot with toJson() and read it back with entryPoolSnapshotFromCache(),
 * which takes the fetch time from the body and applies the larger limits.
 */
#include "app/egress/entry_pool_scope.h"
#include "app/egress/entry_pool_snapshot.h"
#include "app/storage/account_id.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

// The values are Json rather than plain numbers so that tests can pass text, fractions and null
// where a number belongs.
Json address(const char* addr, Json port, Json priority, Json probeOnly = false)
{
    return Json { { "addr", addr }, { "port", std::move(port) }, { "priority", std::move(priority) },
        { "probe_only", std::move(probeOnly) } };
}

// Builds the smallest document that parses. It has no probe, ext or lanes part; tests that need
// one add it to the result.
Json document(Json pools, Json hosts = Json::object())
{
    return Json { { "version", "v1" }, { "pools", std::move(pools) }, { "hosts", std::move(hosts) } };
}

QStringList candidateTexts(const QList<EntryCandidate>& list)
{
    QStringList out;
    for (const EntryCandidate& c : list)
        out << c.text();
    return out;
}

TEST(EntryPoolScopeTest, HashesTheTrimmedAccountIdUnderTheDomainLabel)
{
    // The digest is written out in full because a change in the hashing would give existing
    // accounts a different scope. Blanks around the id are trimmed before hashing.
    EXPECT_EQ(authAccountHash(QStringLiteral(" 42 ")), QStringLiteral("29b97233369abf41b5b1ddd2bda055ada0b82f220b840e511e788e6db7cdd98b"));
    // A numeric id hashes like its text, and the text "NULL" counts as having no id.
    EXPECT_EQ(authAccountHashOf(Json { { "id", 42 } }), authAccountHash(QStringLiteral("42")));
    EXPECT_EQ(authAccountHashOf(Json { { "id", "NULL" } }), std::nullopt);
}

TEST(EntryPoolScopeTest, ScopeIsTenantAndAccountHash)
{
    const QString hash42 = QStringLiteral("29b97233369abf41b5b1ddd2bda055ada0b82f220b840e511e788e6db7cdd98b");
    // In the first case this record is present together with the stored id 42, and 42 wins. It is
    // used only when the stored id is missing or blank.
    const Json user { { "id", "0" }, { "uid", " user-7 " } };
    struct Case {
        const char* name;
        QString airport;
        std::optional<QString> stored;
        const Json* user;
        std::optional<QString> scope;
    };
    // The key is a compact JSON array of tenant and account hash, compared as text. An empty
    // airport takes the built-in tenant, and without any account there is no key at all rather
    // than one with an empty part.
    const std::vector<Case> cases {
        { "stored id", QStringLiteral("AIRPORT_X"), QStringLiteral("42"), &user,
            QStringLiteral("[\"AIRPORT_X\",\"") + hash42 + QStringLiteral("\"]") },
        { "user record when no stored id", QStringLiteral("AIRPORT_X"), std::nullopt, &user,
            QStringLiteral("[\"AIRPORT_X\",\"c71b482a26638079741774a03b8dbc68d6d1444d9858a9b1375d1f044d54c839\"]") },
        { "blank stored id", QStringLiteral("AIRPORT_X"), QStringLiteral("  "), &user,
            QStringLiteral("[\"AIRPORT_X\",\"c71b482a26638079741774a03b8dbc68d6d1444d9858a9b1375d1f044d54c839\"]") },
        { "built-in tenant", QString(), QStringLiteral("42"), nullptr,
            QStringLiteral("[\"AIRPORT_3B71E9D04A62\",\"") + hash42 + QStringLiteral("\"]") },
        { "no account", QStringLiteral("AIRPORT_X"), std::nullopt, nullptr, std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(EntryPoolScope::scopeKey(c.airport, c.stored, c.user), c.scope) << c.name;
}

TEST(EntryPoolSnapshotTest, KeepsValidAddressesOrderedByPriority)
{
    // Four addresses are dropped: the blank one, the ports 70000 and -1, and the null priority.
    // The rest are converted where possible: "8443" becomes a number, 80.9 is cut to 80, and the
    // address 7 becomes text. Port 0 is valid.
    const Json pools { { "p1",
        Json::array({ address("a.example", 443, 5), address("b.example", "8443", 9), address("c.example", 80.9, 5), address("  ", 443, 1),
            address("d.example", 70000, 1), address("e.example", 443, nullptr), address("f.example", -1, 1),
            Json { { "addr", 7 }, { "port", 0 }, { "priority", "3" }, { "probe_only", "true" } } }) } };
    const auto snapshot = parseEntryPoolSnapshot(document(pools, Json { { "node.example", "p1" } }), 1000);
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(snapshot->pool(QStringLiteral("p1")));
    // Highest priority first. The entries a and c both have 5 and keep their document order. The
    // last one is not shown as a canary, because the text "true" does not set probe_only.
    EXPECT_EQ(candidateTexts(*snapshot->pool(QStringLiteral("p1"))),
        (QStringList { QStringLiteral("EntryCandidate(b.example:8443,p=9)"), QStringLiteral("EntryCandidate(a.example:443,p=5)"),
            QStringLiteral("EntryCandidate(c.example:80,p=5)"), QStringLiteral("EntryCandidate(7:0,p=3)") }));
    EXPECT_EQ(snapshot->pool(QStringLiteral("p1"))->first().key(), QStringLiteral("b.example|8443"));
    EXPECT_EQ(snapshot->fetchedAtMs, 1000);
    // A real boolean does set the flag, which the text form shows as "canary".
    const Json canary = Json { { "p", Json::array({ address("x", 1, 1, true) }) } };
    EXPECT_EQ(candidateTexts(*parseEntryPoolSnapshot(document(canary), 0)->pool(QStringLiteral("p"))),
        QStringList { QStringLiteral("EntryCandidate(x:1,p=1,canary)") });
}

TEST(EntryPoolSnapshotTest, SkipsBadPoolsAndHostsOfSkippedPools)
{
    // Each address is valid by itself; the pool is skipped because it has 17 of them. It is not
    // cut down to a permitted size.
    Json seventeen = Json::array();
    for (int i = 0; i < 17; ++i)
        seventeen.push_back(address("a", 443, i));
    // The second pool has no address, the third none that is valid, and the fourth an id of 65
    // characters. Only "ok" remains.
    const Json pools { { "big", seventeen }, { "empty", Json::array() }, { "bad", Json::array({ address("", 1, 1) }) },
        { std::string(65, 'k'), Json::array({ address("a", 1, 1) }) }, { "ok", Json::array({ address("a", 1, 1) }) } };
    // Names are trimmed and lowercased, so the first and fourth entries become the same key. The
    // others point to a skipped pool, to null or to a pool that does not exist, and are dropped
    // without refusing the document.
    const Json hosts { { " Node.Example ", "ok" }, { "gone.example", "big" }, { "null.example", nullptr }, { "node.example", "ok" },
        { "missing.example", "nope" } };
    const auto snapshot = parseEntryPoolSnapshot(document(pools, hosts), 0);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->pools.size(), 1u);
    EXPECT_EQ(snapshot->pools.front().first, QStringLiteral("ok"));
    ASSERT_EQ(snapshot->hosts.size(), 1u) << "a later host with the same key replaces the earlier one";
    EXPECT_EQ(snapshot->poolOfHost(QStringLiteral("node.example")), QStringLiteral("ok"));
}

TEST(EntryPoolSnapshotTest, RejectsMalformedDocumentsAndLimitsPools)
{
    Json many = Json::object();
    // One pool more than the normal limit allows. Too many pools refuse the whole document, while
    // too many addresses skip just their pool.
    for (int i = 0; i < 257; ++i)
        many["p" + std::to_string(i)] = Json::array({ address("a", 1, 1) });
    EntryPoolParseOptions large;
    large.largeLimits = true;
    EXPECT_FALSE(parseEntryPoolSnapshot(document(many), 0)) << "257 pools";
    EXPECT_TRUE(parseEntryPoolSnapshot(document(many), 0, large)) << "with large limits";

    // The variants below are copies of this valid document with a single change, so a refusal can
    // be traced to that change.
    const Json ok = Json { { "p", Json::array({ address("a", 1, 1) }) } };
    Json noVersion = document(ok);
    noVersion.erase("version");
    Json longVersion = document(ok);
    longVersion["version"] = std::string(129, 'v');
    Json numericVersion = document(ok);
    // Unlike a missing or overlong version, a number is accepted and kept as its text.
    numericVersion["version"] = 12;
    Json textTruncated = document(ok);
    textTruncated["ext"] = Json { { "truncated", "yes" } };
    Json listExt = document(ok);
    listExt["ext"] = Json::array({ 1 });
    Json truncated = document(ok);
    truncated["ext"] = Json { { "truncated", true } };
    Json hostsList = document(ok);
    // An array is refused even when it is empty: hosts must be an object.
    hostsList["hosts"] = Json::array();

    EXPECT_FALSE(parseEntryPoolSnapshot(noVersion, 0));
    EXPECT_FALSE(parseEntryPoolSnapshot(longVersion, 0));
    EXPECT_EQ(parseEntryPoolSnapshot(numericVersion, 0)->version, QStringLiteral("12"));
    EXPECT_FALSE(parseEntryPoolSnapshot(textTruncated, 0)) << "a text under truncated";
    ASSERT_TRUE(parseEntryPoolSnapshot(listExt, 0)) << "an ext that is not an object counts as absent";
    EXPECT_FALSE(parseEntryPoolSnapshot(listExt, 0)->truncated);
    EXPECT_TRUE(parseEntryPoolSnapshot(truncated, 0)->truncated);
    EXPECT_FALSE(parseEntryPoolSnapshot(hostsList, 0));
}

TEST(EntryPoolSnapshotTest, InvalidFailbackPolicyFallsBackToTheDefault)
{
    const EntryFailbackPolicy defaults;
    // Tests that set no policy depend on these defaults, and the comparison further down uses them
    // to tell a refused policy from an accepted one.
    EXPECT_EQ(defaults.backoffMs, (QList<qint64> { 30000, 60000, 300000, 900000 }));
    EXPECT_EQ(defaults.failbackSuccesses, 3);
    EXPECT_EQ(defaults.dwellMs, 60000);
    struct Case {
        Json probe;
        bool valid;
    };
    // The cases sit on the edges: steps start at 1000 ms, may not shrink, and number at least one
    // and fewer than nine; successes go up to 20 and the dwell up to 3600000 ms. Equal steps are
    // fine, as 2000 and 2000.7 in the second case show, so the list of nine fails for its length.
    // The last case lacks dwell_ms.
    const std::vector<Case> cases {
        { Json { { "backoff_ms", { 1000 } }, { "failback_successes", 1 }, { "dwell_ms", 0 } }, true },
        { Json { { "backoff_ms", { 1000, "2000", 2000.7 } }, { "failback_successes", 20 }, { "dwell_ms", 3600000 } }, true },
        { Json { { "backoff_ms", { 1000, 500 } }, { "failback_successes", 3 }, { "dwell_ms", 0 } }, false },
        { Json { { "backoff_ms", { 999 } }, { "failback_successes", 3 }, { "dwell_ms", 0 } }, false },
        { Json { { "backoff_ms", Json::array() }, { "failback_successes", 3 }, { "dwell_ms", 0 } }, false },
        { Json {
              { "backoff_ms", { 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000 } }, { "failback_successes", 3 }, { "dwell_ms", 0 } },
            false },
        { Json { { "backoff_ms", { 1000 } }, { "failback_successes", 21 }, { "dwell_ms", 0 } }, false },
        { Json { { "backoff_ms", { 1000 } }, { "failback_successes", 3 }, { "dwell_ms", 3600001 } }, false },
        { Json { { "backoff_ms", { 1000 } }, { "failback_successes", 3 } }, false },
    };
    for (const Case& c : cases) {
        Json doc = document(Json { { "p", Json::array({ address("a", 1, 1) }) } });
        doc["probe"] = c.probe;
        const auto snapshot = parseEntryPoolSnapshot(doc, 0);
        // A bad policy must not cost the pools, so the document still parses.
        ASSERT_TRUE(snapshot);
        // Validity is read from the difference to the defaults, so a valid case added here must
        // not equal them.
        EXPECT_EQ(!(snapshot->probe == defaults), c.valid) << c.probe.dump();
        EXPECT_EQ(EntryFailbackPolicy::fromJson(c.probe).has_value(), c.valid) << c.probe.dump();
    }
    // The text "2000" is read as a number and 2000.7 loses its fraction, which leaves two equal
    // steps.
    const auto read = EntryFailbackPolicy::fromJson(cases[1].probe);
    EXPECT_EQ(read->backoffMs, (QList<qint64> { 1000, 2000, 2000 }));
}

TEST(EntryPoolSnapshotTest, CacheBodyTakesFetchedAtAndLanesSchema)
{
    Json body = document(Json { { "p", Json::array({ address("a", 1, 1) }) } });
    // A cached body brings its own fetch time, whereas parseEntryPoolSnapshot() gets it as an
    // argument.
    body["fetched_at"] = 1767225600000LL;
    body["lanes_schema"] = 1;
    const auto current = entryPoolSnapshotFromCache(body);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->fetchedAtMs, 1767225600000LL);
    EXPECT_TRUE(current->lanesSchemaCurrent);

    Json old = body;
    old.erase("lanes_schema");
    old["fetched_at"] = "1767225600000";
    const auto preSchema = entryPoolSnapshotFromCache(old);
    ASSERT_TRUE(preSchema);
    EXPECT_FALSE(preSchema->lanesSchemaCurrent);
    EXPECT_EQ(preSchema->fetchedAtMs, 0) << "a fetched_at that is not a number counts as 0";
    // The schema has to be the integer 1; a floating-point 1.0 does not count as current.
    old["lanes_schema"] = 1.0;
    EXPECT_FALSE(entryPoolSnapshotFromCache(old)->lanesSchemaCurrent);

    // 300 pools are more than a parse with normal limits accepts.
    Json many = Json::object();
    for (int i = 0; i < 300; ++i)
        many["p" + std::to_string(i)] = Json::array({ address("a", 1, 1) });
    EXPECT_TRUE(entryPoolSnapshotFromCache(document(many))) << "the cache reads with large limits";
}

TEST(EntryPoolSnapshotTest, AbsentLanesLeaveADiagnosticUnlessRejectedOrOff)
{
    QStringList recorded;
    // Flattens a call into one text, with "-" for no pool and a suffix when persist is set, so
    // that a single comparison covers all three arguments.
    const EntryLaneRecorder recorder = [&recorded](const QString& code, const std::optional<QString>& pool, bool persist) {
        recorded << code + QLatin1Char(' ') + pool.value_or(QStringLiteral("-")) + (persist ? QStringLiteral(" persist") : QString());
    };
    const Json doc = document(Json { { "p", Json::array({ address("a", 1, 1) }) } });
    // The document has no lanes, which gives one entry for the document as a whole: no pool and no
    // persist.
    parseEntryPoolSnapshot(doc, 0, {}, recorder);
    EXPECT_EQ(recorded, QStringList { QStringLiteral("lanes_absent -") });
    // Each of the two options silences the diagnostic by itself, so the list still has one entry
    // after both parses.
    EntryPoolParseOptions rejected;
    rejected.lanesRejected = true;
    parseEntryPoolSnapshot(doc, 0, rejected, recorder);
    EntryPoolParseOptions quiet;
    quiet.recordLaneDiagnostics = false;
    parseEntryPoolSnapshot(doc, 0, quiet, recorder);
    EXPECT_EQ(recorded.size(), 1);
}

} // namespace

namespace {

TEST(EntryPoolSnapshotTest, TheCacheBodyListsEveryFieldInItsOrder)
{
    // The input is untidy on purpose: blanks around "b" and the host name, a port given as text,
    // and priorities in rising order. The expected text shows the cleaned values, with b (9) ahead
    // of a (1).
    Json doc = document(
        Json { { "p", Json::array({ address("a", 1, 1), address(" b ", "2", 9, true) }) }, { "q", Json::array({ address("c", 0, 0) }) } },
        Json { { " Node.Example ", "p" }, { "other", "q" } });
    doc["probe"] = Json { { "backoff_ms", { 1000, 2000 } }, { "failback_successes", 2 }, { "dwell_ms", 5000 } };
    doc["ext"] = Json { { "truncated", true } };
    const auto snapshot = parseEntryPoolSnapshot(doc, 1767225600000LL);
    ASSERT_TRUE(snapshot);
    // Comparing the text also fixes the order of the fields, not just their values. The schema
    // number is added by toJson(); the input has none.
    EXPECT_EQ(compactJsonStd(snapshot->toJson()),
        R"({"version":"v1","probe":{"backoff_ms":[1000,2000],"failback_successes":2,"dwell_ms":5000},)"
        R"("pools":{"p":[{"addr":"b","port":2,"priority":9,"probe_only":true},{"addr":"a","port":1,"priority":1,"probe_only":false}],)"
        R"("q":[{"addr":"c","port":0,"priority":0,"probe_only":false}]},"hosts":{"node.example":"p","other":"q"},)"
        R"("fetched_at":1767225600000,"ext":{"truncated":true},"lanes_schema":1})");
    // What toJson() writes must read back to the same pools and hosts, otherwise a restart would
    // select from different data.
    const auto back = entryPoolSnapshotFromCache(snapshot->toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pools, snapshot->pools);
    EXPECT_EQ(back->hosts, snapshot->hosts);
}

} // namespace
