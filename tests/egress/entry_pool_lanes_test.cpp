/*
 * Checks how a lanes document is validated, how its member lists divide a pool's addresses between
 * a dedicated and a public lane, and how snapshot parsing carries the result. Tests start from one
 * valid base document and change it, so a failure points at the change. The checks expect two
 * levels of rejection: a fault in the version, types, unlabelled lane or rules yields a code and
 * no lanes, while a fault in one pool's member list is recorded against that pool and the document
 * stays usable.
 */
#include "app/egress/entry_pool_lanes.h"
#include "app/egress/entry_pool_snapshot.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

// The base document that must pass validation unchanged. Its two types have different kinds and
// name each other as fallback. The first member carries spaces around its address and an empty
// lane on purpose: tests that use it untouched also rely on trimming and on the empty lane
// resolving to "ded".
Json lanesDoc()
{
    return Json { { "v", 1 },
        { "types",
            Json::array({ Json { { "id", "ded" }, { "kind", "dedicated" }, { "fallback", "pub" } },
                Json { { "id", "pub" }, { "kind", "public" }, { "fallback", "ded" } } }) },
        { "unlabelled", "ded" }, { "download_rules", Json::array() },
        { "members",
            { { "pool-a",
                Json::array({ Json { { "a", " 10.0.0.1 " }, { "p", 443 }, { "l", "" } },
                    Json { { "a", "10.0.0.2" }, { "p", 443 }, { "l", "pub" } } }) } } } };
}

// The defaults form an acceptable rule for a plain domain, so a case that overrides one argument
// is rejected because of that argument alone.
Json rule(const char* domain, const char* kind = "exact", Json ports = Json::array({ 443 }))
{
    return Json { { "domain", domain }, { "match_kind", kind }, { "ports", std::move(ports) } };
}

// Yields no value when the document is accepted, so comparing it with an expected code also fails
// if validation lets the document through.
std::optional<QString> codeOf(const Json& doc)
{
    return validateEntryLanes(doc).code;
}

// The third field is held at 1, so candidates in these tests differ only in address, port and the
// probe-only flag.
EntryCandidate candidate(const char* addr, int port, bool probeOnly = false)
{
    return EntryCandidate { QString::fromLatin1(addr), port, 1, probeOnly };
}

TEST(EntryPoolLanesTest, RejectsTheWholeDocumentWithItsCode)
{
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* code;
    };
    // Each case should break one rule only, since just one code comes back. The real version case
    // shows that the number's JSON type counts: 1.0 equals 1 in value and is still refused.
    const std::vector<Case> cases {
        { "not an object", [](Json& d) { d = Json::array(); }, "lanes_shape_invalid" },
        { "real version", [](Json& d) { d["v"] = 1.0; }, "lanes_version_unknown" },
        { "version 2", [](Json& d) { d["v"] = 2; }, "lanes_version_unknown" },
        { "no types", [](Json& d) { d["types"] = Json::array(); }, "lanes_types_invalid" },
        { "same-kind fallbacks",
            [](Json& d) {
                // Both ids are unique and each fallback names the other type, so the equal kinds
                // are the only fault left to find.
                d["types"] = Json::array({ Json { { "id", "a" }, { "kind", "dedicated" }, { "fallback", "b" } },
                    Json { { "id", "b" }, { "kind", "dedicated" }, { "fallback", "a" } } });
                // "ded" no longer exists in this list, so the unlabelled lane has to move to a
                // defined dedicated type; otherwise the document would have a second fault.
                d["unlabelled"] = "a";
            },
            "lanes_types_invalid" },
        { "self fallback", [](Json& d) { d["types"][0]["fallback"] = "ded"; }, "lanes_types_invalid" },
        { "repeated id", [](Json& d) { d["types"][1]["id"] = "ded"; }, "lanes_types_invalid" },
        { "upper-case id", [](Json& d) { d["types"][0]["id"] = "Ded"; }, "lanes_types_invalid" },
        { "unknown kind", [](Json& d) { d["types"][1]["kind"] = "shared"; }, "lanes_types_invalid" },
        { "public unlabelled", [](Json& d) { d["unlabelled"] = "pub"; }, "lanes_unlabelled_invalid" },
        { "no rules", [](Json& d) { d.erase("download_rules"); }, "lanes_rules_invalid" },
        { "ports 80 and 80",
            [](Json& d) {
                // Port 80 is acceptable on its own, as the sorting test below shows, so it is the
                // repetition that is refused.
                d["download_rules"] = Json::array({ rule("a.example", "exact", { 80, 80 }) });
            },
            "lanes_rules_invalid" },
        { "port 8080", [](Json& d) { d["download_rules"] = Json::array({ rule("a.example", "exact", { 8080 }) }); },
            "lanes_rules_invalid" },
        { "upper-case domain", [](Json& d) { d["download_rules"] = Json::array({ rule("A.example") }); }, "lanes_rules_invalid" },
        { "IPv4 domain", [](Json& d) { d["download_rules"] = Json::array({ rule("10.0.0.255", "suffix") }); }, "lanes_rules_invalid" },
        { "64-character label", [](Json& d) { d["download_rules"] = Json::array({ rule((std::string(64, 'a') + ".example").c_str()) }); },
            "lanes_rules_invalid" },
        { "label ending in hyphen", [](Json& d) { d["download_rules"] = Json::array({ rule("cdn-.example") }); }, "lanes_rules_invalid" },
        { "fifth regex",
            [](Json& d) {
                // Five copies of a pattern that is valid by itself. The next test has four
                // identical ones accepted, so neither the pattern nor the repetition is the cause,
                // only the count.
                d["download_rules"] = Json::array();
                for (int i = 0; i < 5; ++i)
                    d["download_rules"].push_back(rule("^a$", "regex"));
            },
            "lanes_rules_invalid" },
        { "65 rules",
            [](Json& d) {
                // These are exact rules, so the lower limit on regex rules cannot be what rejects
                // the list.
                d["download_rules"] = Json::array();
                for (int i = 0; i < 65; ++i)
                    d["download_rules"].push_back(rule("a.example"));
            },
            "lanes_rules_invalid" },
        { "members not an object", [](Json& d) { d["members"] = Json::array(); }, "lanes_shape_invalid" },
    };
    for (const Case& c : cases) {
        // A new document for each case keeps one case's change from reaching the next.
        Json doc = lanesDoc();
        c.change(doc);
        EXPECT_EQ(codeOf(doc), QString::fromLatin1(c.code)) << c.name;
    }
}

TEST(EntryPoolLanesTest, AcceptsRulesAndSortsTheirPorts)
{
    Json doc = lanesDoc();
    doc["download_rules"] = Json::array({ rule("dl.example", "suffix", { 443, 80 }), rule("01.2.3.4"), rule("^a$", "regex"),
        rule("^a$", "regex"), rule("^a$", "regex"), rule("^a$", "regex") });
    const EntryLanesValidation result = validateEntryLanes(doc);
    ASSERT_TRUE(result.document) << result.code.value_or(QString()).toStdString();
    EXPECT_FALSE(result.code);
    ASSERT_EQ(result.document->downloadRules.size(), 6);
    // The rule was written with 443 before 80; the validated copy holds them in ascending order.
    EXPECT_EQ(result.document->downloadRules.at(0).ports, (QList<int> { 80, 443 }));
    EXPECT_EQ(result.document->downloadRules.at(1).domain, QStringLiteral("01.2.3.4")) << "a leading zero is no octet";
}

TEST(EntryPoolLanesTest, RegexSubset)
{
    struct Case {
        const char* pattern;
        std::optional<LaneRegexRejection> rejection;
    };
    // A missing rejection means the pattern is accepted. Starting with ^ and ending with $ is not
    // enough to count as anchored: in "^a|b$" each branch has only one anchor, and in "^a\\$" the
    // dollar is escaped. Alternation inside a group is fine. Groups may nest two deep but not
    // three, and a hyphen may close a character class but not open it.
    const std::vector<Case> cases {
        { R"(^(?:cdn|dl)[0-9]+\.example$)", std::nullopt },
        { R"(^[a-z0-9-]+\.example$)", std::nullopt },
        { R"(^(?:a(?:b|c))$)", std::nullopt },
        { "^a|b$", LaneRegexRejection::notAnchored },
        { "^(?=a)b$", LaneRegexRejection::notAnchored },
        { "^a\\$", LaneRegexRejection::notAnchored },
        { "a$", LaneRegexRejection::notAnchored },
        { "^", LaneRegexRejection::notAnchored },
        { "^a{2}$", LaneRegexRejection::outsideSubset },
        { "^A$", LaneRegexRejection::outsideSubset },
        { "^a.b$", LaneRegexRejection::outsideSubset },
        { "^$", LaneRegexRejection::outsideSubset },
        { "^(?:(?:(?:a)))$", LaneRegexRejection::outsideSubset },
        { "^(a)$", LaneRegexRejection::outsideSubset },
        { "^[]$", LaneRegexRejection::outsideSubset },
        { "^[^a]$", LaneRegexRejection::outsideSubset },
        { "^[z-a]$", LaneRegexRejection::outsideSubset },
        { "^[a-9]$", LaneRegexRejection::outsideSubset },
        { "^[-a]$", LaneRegexRejection::outsideSubset },
        { "^\\d$", LaneRegexRejection::outsideSubset },
        { "^a**$", LaneRegexRejection::outsideSubset },
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkLaneRegex(QString::fromLatin1(c.pattern)), c.rejection) << c.pattern;
    // The anchors count towards the length: 127 letters plus two make 129 characters, one too
    // many, while the 126 letters below make 128 and pass.
    EXPECT_EQ(checkLaneRegex(QLatin1Char('^') + QString(127, QLatin1Char('a')) + QLatin1Char('$')), LaneRegexRejection::tooLong);
    EXPECT_EQ(checkLaneRegex(QLatin1Char('^') + QString(126, QLatin1Char('a')) + QLatin1Char('$')), std::nullopt);
}

TEST(EntryPoolLanesTest, MembersRejectOnlyTheirPool)
{
    Json doc = lanesDoc();
    // The second entry has its port as a string. Entries are taken in order, so the first one is
    // already stored when the bad one ends the list.
    doc["members"]["pool-b"]
        = Json::array({ Json { { "a", "x" }, { "p", 1 }, { "l", "pub" } }, Json { { "a", "y" }, { "p", "2" }, { "l", "pub" } } });
    doc["members"]["pool-c"] = Json::array({ Json { { "a", "z" }, { "p", 1 }, { "l", "gold" } } });
    doc["members"]["pool#d"] = Json::array();
    // Both addresses trim to "q" with port 1, giving the key "q|1" twice. They differ in lane, so
    // keeping either one would be arbitrary.
    doc["members"]["pool-e"]
        = Json::array({ Json { { "a", "q" }, { "p", 1 }, { "l", "" } }, Json { { "a", " q" }, { "p", 1 }, { "l", "pub" } } });
    const EntryLanesValidation result = validateEntryLanes(doc);
    ASSERT_TRUE(result.document);
    const EntryLanesDocument& lanes = *result.document;
    ASSERT_TRUE(lanes.membersOf(QStringLiteral("pool-a")));
    EXPECT_EQ(*lanes.membersOf(QStringLiteral("pool-a")),
        (EntryLanesDocument::MemberMap {
            { QStringLiteral("10.0.0.1|443"), QStringLiteral("ded") }, { QStringLiteral("10.0.0.2|443"), QStringLiteral("pub") } }))
        << "an empty lane is the unlabelled lane";
    EXPECT_EQ(lanes.rejectionOf(QStringLiteral("pool-a")), std::nullopt);
    EXPECT_EQ(lanes.rejectionOf(QStringLiteral("pool-b")), QStringLiteral("lanes_members_mismatch"));
    EXPECT_EQ(lanes.membersOf(QStringLiteral("pool-b"))->size(), 1u) << "members before the bad one stay";
    EXPECT_EQ(lanes.rejectionOf(QStringLiteral("pool-c")), QStringLiteral("lanes_member_lane_unknown"));
    ASSERT_EQ(lanes.undefinedLaneMembers.size(), 1u);
    // The member with the undefined lane is kept as the JSON it arrived as, with its lane "gold",
    // rather than as a key and lane pair.
    EXPECT_EQ(lanes.undefinedLaneMembers.front().second, (Json { { "a", "z" }, { "p", 1 }, { "l", "gold" } }));
    EXPECT_EQ(lanes.rejectionOf(QStringLiteral("pool#d")), QStringLiteral("lanes_members_mismatch"));
    EXPECT_EQ(lanes.rejectionOf(QStringLiteral("pool-e")), QStringLiteral("lanes_members_mismatch")) << "a repeated trimmed key";
}

TEST(EntryPoolLanesTest, SplitsAPoolIntoItsLanes)
{
    const EntryLanesDocument lanes = *validateEntryLanes(lanesDoc()).document;
    // Listed in the opposite order to the members, so the split has to go by key and not by
    // position.
    const QList<EntryCandidate> addresses { candidate("10.0.0.2", 443), candidate("10.0.0.1", 443) };
    const auto split = lanes.splitPool(QStringLiteral("pool-a"), addresses);
    ASSERT_TRUE(split);
    EXPECT_FALSE(split->code);
    EXPECT_EQ(split->dedicated, QList<EntryCandidate> { candidate("10.0.0.1", 443) });
    EXPECT_EQ(split->publicLane, QList<EntryCandidate> { candidate("10.0.0.2", 443) });

    // No value at all means the pool has no lanes, which differs from a value that carries a code
    // and two empty lists. Callers have to tell the two apart.
    EXPECT_FALSE(lanes.splitPool(QStringLiteral("other"), addresses)) << "a pool without lanes";
    struct Case {
        const char* name;
        QList<EntryCandidate> addresses;
        const char* code;
    };
    // The addresses must match the members one to one. In the repeated key case the count is two,
    // as in the member list, so comparing sizes alone would miss it. In the probe-only case the
    // keys do match, but that address does not count for the dedicated lane, which leaves one
    // kind.
    const std::vector<Case> cases {
        { "one address short", { candidate("10.0.0.1", 443) }, "lanes_members_mismatch" },
        { "unknown address", { candidate("10.0.0.1", 443), candidate("10.0.0.3", 443) }, "lanes_members_mismatch" },
        { "same key twice", { candidate("10.0.0.1", 443), candidate("10.0.0.1", 443) }, "lanes_members_mismatch" },
        { "probe-only dedicated", { candidate("10.0.0.1", 443, true), candidate("10.0.0.2", 443) }, "lanes_single_kind" },
    };
    for (const Case& c : cases) {
        const auto rejected = lanes.splitPool(QStringLiteral("pool-a"), c.addresses);
        ASSERT_TRUE(rejected) << c.name;
        EXPECT_EQ(rejected->code, QString::fromLatin1(c.code)) << c.name;
        EXPECT_TRUE(rejected->dedicated.isEmpty() && rejected->publicLane.isEmpty()) << c.name;
    }

    Json allPublic = lanesDoc();
    // Moves the pool's only dedicated member to the public lane. The keys still match the
    // addresses, so the missing second kind is what remains to reject.
    allPublic["members"]["pool-a"][0]["l"] = "pub";
    const auto single = validateEntryLanes(allPublic).document->splitPool(QStringLiteral("pool-a"), addresses);
    EXPECT_EQ(single->code, QStringLiteral("lanes_single_kind"));
}

TEST(EntryPoolLanesTest, SnapshotKeepsValidLanesAndRecordsTheirProblems)
{
    QStringList recorded;
    // Flattens each report into one string, with "-" where no pool is named, so that content and
    // order can be compared together.
    const EntryLaneRecorder recorder = [&recorded](const QString& code, const std::optional<QString>& pool, bool persist) {
        recorded << code + QLatin1Char(' ') + pool.value_or(QStringLiteral("-")) + (persist ? QStringLiteral(" persist") : QString());
    };
    Json lanes = lanesDoc();
    lanes["members"]["pool-x"] = Json::array();
    // The lanes list two members for pool-a but the pool has one address, and pool-x is missing
    // from the pools. That produces one problem of each sort.
    const Json pools { { "pool-a", Json::array({ Json { { "addr", "10.0.0.1" }, { "port", 443 }, { "priority", 1 } } }) } };
    Json doc { { "version", "v1" }, { "pools", pools }, { "hosts", Json::object() }, { "ext", { { "lanes", lanes } } } };
    const auto snapshot = parseEntryPoolSnapshot(doc, 0, {}, recorder);
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(snapshot->lanes);
    EXPECT_EQ(snapshot->lanes->unlabelled, QStringLiteral("ded"));
    EXPECT_EQ(recorded,
        (QStringList { QStringLiteral("lanes_members_mismatch pool-a persist"), QStringLiteral("lanes_pool_unknown pool-x persist") }));

    recorded.clear();
    // An unknown version drops the lanes as a whole, so one report without a pool replaces the
    // reports per pool. The snapshot itself must still parse.
    doc["ext"]["lanes"]["v"] = 3;
    const auto rejected = parseEntryPoolSnapshot(doc, 0, {}, recorder);
    ASSERT_TRUE(rejected);
    EXPECT_FALSE(rejected->lanes);
    EXPECT_EQ(recorded, QStringList { QStringLiteral("lanes_version_unknown - persist") });
}

} // namespace
