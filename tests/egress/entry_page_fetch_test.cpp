/*
 * Runs fetchPages against a server made of lambdas and checks how linked pages become one entry
 * document, or how one inconsistent page fails the whole fetch with a fixed message. page() builds
 * a valid page, the serve function of a test bends it, and fetch() keeps the requests, the lane
 * codes and either the result or the error text. The page cache of one fetch can be handed to the
 * next, which is how delta answers are tested. The server answers at once, so fetch() expects a
 * ready future.
 */
#include "app/egress/entry_page_fetch.h"
#include "app/runtime/spawn.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

Json address(const char* addr, int priority)
{
    return Json { { "addr", addr }, { "port", 443 }, { "priority", priority } };
}

Json policy()
{
    return Json { { "backoff_ms", { 30000 } }, { "failback_successes", 3 }, { "dwell_ms", 60000 } };
}

// One page of snapshot "s1": pool "p<cursor>" serving host "h<cursor>.example".
Json page(qint64 cursor, Json next)
{
    const std::string pool = "p" + std::to_string(cursor);
    // The page version differs from page to page while snapshot_version stays "s1": the first
    // serves as the base of a delta, the second ties the pages of one fetch together.
    return Json { { "version", "page-" + std::to_string(cursor) }, { "unchanged", false }, { "probe", policy() },
        { "pools", { { pool, Json::array({ address("10.0.0.1", 1) }) } } },
        { "hosts", { { "h" + std::to_string(cursor) + ".example", pool } } },
        { "ext",
            { { "page",
                { { "protocol", "entry-pool-pages@1" }, { "cursor", cursor }, { "snapshot_version", "s1" }, { "truncated", false },
                    { "next_cursor", next } } } } } };
}

// A lanes document; with a download rule for the domain, or none.
Json lanes(const char* ruleDomain)
{
    // Without a domain the rules stay an empty array and the rest is the same, so two lanes
    // documents from here differ only in their rules.
    Json rules = Json::array();
    if (ruleDomain)
        rules.push_back(Json { { "domain", ruleDomain }, { "match_kind", "exact" }, { "ports", Json::array({ 443 }) } });
    return Json { { "v", 1 },
        { "types",
            Json::array({ Json { { "id", "ded" }, { "kind", "dedicated" }, { "fallback", "pub" } },
                Json { { "id", "pub" }, { "kind", "public" }, { "fallback", "ded" } } }) },
        { "unlabelled", "ded" }, { "download_rules", rules }, { "members", Json::object() } };
}

// A finished fetch leaves either result set or error holding the message; requests and lanes are
// kept in both cases. Each lanes entry is the code, a space and the pool, with "-" for no pool.
struct FetchRun {
    std::optional<EntryPagedFetch> result;
    QString error;
    QList<Json> requests;
    QStringList lanes;
};

// Serves pages[i] for the i-th request; the mutate hook shapes a page before it is sent.
FetchRun fetch(std::function<Json(qint64 index, const Json& params)> serve, bool recheck = false, const EntryPageCache* cache = nullptr,
    bool forceFull = false)
{
    FetchRun run;
    EntryPageFetchInputs in;
    in.pageCache = cache;
    in.forceFull = forceFull;
    in.stillCurrent = [] { return true; };
    in.request = EntryNetworkRequest { QStringLiteral("entry-abc-1"), false, recheck };
    in.queryPage = [&run, serve](const Json& params) {
        // Appending first makes size() - 1 the index of this request, 0 for the first one.
        run.requests.append(params);
        return Future<Json>::ready(serve(run.requests.size() - 1, params));
    };
    in.recordLane = [&run](const QString& code, const std::optional<QString>& pool) {
        run.lanes << code + QLatin1Char(' ') + pool.value_or(QStringLiteral("-"));
    };
    Future<EntryPagedFetch> done = toFuture(fetchPages(std::move(in)));
    // The callbacks hold run by reference and it is a local, so the fetch must have ended before
    // this function returns.
    EXPECT_TRUE(done.isReady());
    if (done.hasError()) {
        // Only an EntryPageError is turned into text. An exception of another type leaves fetch()
        // and fails the test that called it.
        try {
            std::rethrow_exception(done.error());
        } catch (const EntryPageError& e) {
            run.error = e.message();
        }
    } else {
        run.result = done.result();
    }
    return run;
}

// Pages 0 .. count-1, linked by cursor.
std::function<Json(qint64, const Json&)> chain(qint64 count)
{
    // For a count of 3 the next cursors are 1, 2 and null, and null ends the chain.
    return [count](qint64 index, const Json&) { return page(index, index + 1 < count ? Json(index + 1) : Json(nullptr)); };
}

TEST(EntryPageFetch, AssemblesOneDocumentFromLinkedPages)
{
    const FetchRun run = fetch(chain(3));
    ASSERT_TRUE(run.result) << run.error.toStdString();
    const Json& doc = run.result->document;
    // The document takes the version of the snapshot, not the "page-0" of its first page.
    EXPECT_EQ(doc["version"], "s1");
    EXPECT_EQ(doc["pools"].size(), 3u);
    EXPECT_EQ(doc["hosts"]["h2.example"], "p2");
    EXPECT_EQ(doc["ext"]["truncated"], false);
    ASSERT_EQ(run.requests.size(), 3);
    // The first request cannot know the snapshot yet and sends an empty version; the later ones
    // name the version that the first page gave.
    EXPECT_EQ(run.requests[0]["snapshot_version"], "");
    EXPECT_EQ(run.requests[1]["snapshot_version"], "s1");
    EXPECT_EQ(run.requests[2]["cursor"], 2);
    EXPECT_EQ(run.requests[2]["page_index"], 2);
    EXPECT_EQ(run.requests[0]["network_context"]["protocol"], "entry-network@1");
    ASSERT_TRUE(run.result->pageCache);
    EXPECT_EQ(run.result->pageCache->size(), 3u);
}

TEST(EntryPageFetch, InconsistentPagesFailTheWholeFetch)
{
    using Shape = std::function<Json(qint64, const Json&)>;
    struct Case {
        const char* name;
        Shape serve;
        const char* error;
    };
    // These rows run without a cache. Where a row bends only page 1, page 0 is valid, so the
    // failure comes from page 1 or from comparing it with what came before.
    const std::vector<Case> cases {
        { "65 pages", chain(65), "entry page limit exceeded" },
        { "next cursor equal to the cursor", [](qint64 i, const Json&) { return page(i, Json(i)); }, "invalid entry cursor" },
        { "next cursor 16384", [](qint64 i, const Json&) { return page(i, Json(16384)); }, "invalid entry cursor" },
        { "truncated with a next cursor",
            [](qint64 i, const Json&) {
                // i + 1 is a good cursor in itself; it is the combination with truncated that is
                // refused.
                Json p = page(i, Json(i + 1));
                p["ext"]["page"]["truncated"] = true;
                return p;
            },
            "invalid entry cursor" },
        { "host naming another page's pool",
            [](qint64 i, const Json&) {
                // The pool p0 exists, but on page 0. A host has to name a pool of its own page.
                Json p = page(i, i == 0 ? Json(1) : Json(nullptr));
                if (i == 1)
                    p["hosts"] = Json { { "h1.example", "p0" } };
                return p;
            },
            "invalid entry contents" },
        { "a pool changed between pages",
            [](qint64 i, const Json&) {
                // Page 1 repeats p0 with another address than page 0 gave it, and the fetch fails
                // instead of picking one of the two.
                Json p = page(i, i == 0 ? Json(1) : Json(nullptr));
                if (i == 1)
                    p["pools"]["p0"] = Json::array({ address("10.0.0.9", 1) });
                return p;
            },
            "conflicting entry pool" },
        { "another snapshot version",
            [](qint64 i, const Json&) {
                Json p = page(i, i == 0 ? Json(1) : Json(nullptr));
                if (i == 1)
                    p["ext"]["page"]["snapshot_version"] = "s2";
                return p;
            },
            "entry snapshot changed" },
        { "unchanged without a delta base",
            [](qint64 i, const Json&) {
                // This fetch has no cache, so there is nothing from which to refill the emptied
                // pools and hosts.
                Json p = page(i, Json(nullptr));
                p["unchanged"] = true;
                p["pools"] = Json::object();
                p["hosts"] = Json::object();
                return p;
            },
            "missing entry delta base" },
        { "a cursor other than the one sent",
            [](qint64 i, const Json&) {
                // The first request asks for cursor 0 while the page claims to be 7.
                Json p = page(i, Json(nullptr));
                p["ext"]["page"]["cursor"] = 7;
                return p;
            },
            "invalid entry page" },
        { "no next_cursor key",
            [](qint64 i, const Json&) {
                // A null next_cursor marks the last page; a missing key is not taken to mean the
                // same.
                Json p = page(i, Json(nullptr));
                p["ext"]["page"].erase("next_cursor");
                return p;
            },
            "invalid entry page" },
        { "page over 256 KiB",
            [](qint64 i, const Json&) {
                Json p = page(i, Json(nullptr));
                // 262144 is 256 x 1024, so the padding alone uses up the limit and the rest of the
                // page goes over it.
                p["ext"]["padding"] = std::string(262144, 'x');
                return p;
            },
            "entry page too large" },
        { "policy changed",
            [](qint64 i, const Json&) {
                Json p = page(i, i == 0 ? Json(1) : Json(nullptr));
                if (i == 1)
                    p["probe"]["dwell_ms"] = 1000;
                return p;
            },
            "entry policy changed" },
        { "network on the first page only",
            [](qint64 i, const Json&) {
                // The section on page 0 is valid and carries the id of this request, so what fails
                // the fetch is its absence on page 1.
                Json p = page(i, i == 0 ? Json(1) : Json(nullptr));
                if (i == 0)
                    p["ext"]["network"] = Json { { "protocol", "entry-network@1" }, { "request_id", "entry-abc-1" },
                        { "policy_enabled", false }, { "source_region", "mainland_cn" }, { "observation", "fresh" } };
                return p;
            },
            "invalid entry network metadata" },
        { "network of another request",
            [](qint64 i, const Json&) {
                // There is only one page, so the foreign request_id is the sole thing wrong.
                Json p = page(i, Json(nullptr));
                p["ext"]["network"] = Json { { "protocol", "entry-network@1" }, { "request_id", "entry-other-2" },
                    { "policy_enabled", false }, { "source_region", "mainland_cn" }, { "observation", "fresh" } };
                return p;
            },
            "entry network request mismatch" },
    };
    for (const Case& c : cases) {
        const FetchRun run = fetch(c.serve);
        EXPECT_FALSE(run.result) << c.name;
        EXPECT_EQ(run.error, QString::fromLatin1(c.error)) << c.name;
    }
    // In chain(65) the page with index 63 still names cursor 64, and the fetch stops there instead
    // of sending another request. In chain(64) that page answers null and the fetch succeeds.
    EXPECT_EQ(fetch(chain(65)).requests.size(), 64) << "the 65th page is never asked for";
    EXPECT_TRUE(fetch(chain(64)).result) << "64 pages are the most";
}

TEST(EntryPageFetch, UnchangedPagesAreRebuiltFromThePreviousFetch)
{
    const FetchRun first = fetch(chain(2));
    ASSERT_TRUE(first.result && first.result->pageCache);
    const EntryPageCache cache = *first.result->pageCache;
    // Every page answers "unchanged"; a delta fetch names the cached page as its base, a forced
    // full fetch names none.
    auto unchangedAgainst = [](bool delta) {
        // The first fetch cached page i under "page-i", so a delta request for cursor 1 must carry
        // known_version "page-1". The check sits in the server lambda and so runs on each request.
        return [delta](qint64 i, const Json& params) {
            Json p = page(i, i == 0 ? Json(1) : Json(nullptr));
            EXPECT_EQ(params["known_version"], delta ? "page-" + std::to_string(i) : std::string()) << "page " << i;
            p["unchanged"] = true;
            p["pools"] = Json::object();
            p["hosts"] = Json::object();
            return p;
        };
    };
    const auto unchanged = unchangedAgainst(true);
    const FetchRun second = fetch(unchanged, false, &cache);
    ASSERT_TRUE(second.result) << second.error.toStdString();
    // The server sent empty hosts and pools this time, so these entries can only have come from
    // the cache.
    EXPECT_EQ(second.result->document["hosts"]["h1.example"], "p1");
    EXPECT_EQ(second.result->document["pools"].size(), 2u);

    // A recheck still names the cached versions, but it does not accept a fetch whose pages all
    // come back unchanged.
    const FetchRun recheck = fetch(unchanged, true, &cache);
    EXPECT_EQ(recheck.error, QStringLiteral("manual entry recheck unchanged"));
    // forceFull wins over the cache passed along with it: no base is named, so an unchanged answer
    // has nothing to be rebuilt from.
    const FetchRun forced = fetch(unchangedAgainst(false), false, &cache, true);
    EXPECT_EQ(forced.error, QStringLiteral("missing entry delta base"));
}

TEST(EntryPageFetch, DifferentLanesHeadersDropTheLanesButNotTheFetch)
{
    auto serve = [](qint64 i, const Json&) {
        Json p = page(i, i == 0 ? Json(1) : Json(nullptr));
        // Page 0 has one download rule and page 1 has none, which is enough to make the two
        // documents differ.
        p["ext"]["lanes"] = lanes(i == 0 ? "dl.example" : nullptr);
        return p;
    };
    const FetchRun run = fetch(serve);
    ASSERT_TRUE(run.result) << run.error.toStdString();
    EXPECT_FALSE(run.result->document["ext"].contains("lanes"));
    // Dropped lanes leave this flag in the document and one lane code without a pool. When the
    // pages agree the flag is absent, not false.
    EXPECT_EQ(run.result->document["lanes_rejected"], true);
    EXPECT_EQ(run.lanes, QStringList { QStringLiteral("lanes_pages_inconsistent -") });

    auto same = [](qint64 i, const Json&) {
        Json p = page(i, i == 0 ? Json(1) : Json(nullptr));
        p["ext"]["lanes"] = lanes("dl.example");
        return p;
    };
    const FetchRun agreed = fetch(same);
    ASSERT_TRUE(agreed.result);
    EXPECT_TRUE(agreed.result->document["ext"].contains("lanes"));
    EXPECT_FALSE(agreed.result->document.contains("lanes_rejected"));
}

TEST(EntryPageFetch, DeepEqualityComparesObjectsByKeyAndArraysByPlace)
{
    // Key order is ignored and array order counts. A key holding null is not equal to a missing
    // key.
    EXPECT_TRUE(jsonDeepEquals(Json::parse(R"({"a":1,"b":[1,2]})"), Json::parse(R"({"b":[1,2],"a":1})")));
    EXPECT_FALSE(jsonDeepEquals(Json::parse(R"([1,2])"), Json::parse(R"([2,1])")));
    EXPECT_FALSE(jsonDeepEquals(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":null})")));
}

} // namespace
