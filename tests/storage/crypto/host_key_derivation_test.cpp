/*
 * Checks how keys are derived from facts about the host and an install salt. Facts become an
 * ordered label joined with colons, the label and salt go to a deriver on a worker thread, and
 * callers get a Future. The legacy v2 key, the rescue candidates and the slot candidates use the
 * same facts with parts left out or added. The fixture swaps in a cheap recording deriver and fake
 * facts, so expected keys can be recomputed on the spot. The install salt must be set before a key
 * can be derived.
 */
#include "app/platform/crypto.h"
#include "app/storage/host_key_derivation.h"
#include "app/storage/legacy_passphrase_provider.h"
#include "tests/support/fake_host_facts.h"
#include "tests/support/fixtures.h"
#include "tests/support/known_answer_vectors.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <stdexcept>

namespace {

const QString kUdid = QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4A4B32");
const QByteArray kSalt = QByteArray::fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff");

// A cheap deriver that records the labels it saw and can be made to fail once.
struct RecordingDeriver {
    // Shared pointers, because the function handed out runs on a worker and may outlast the object
    // that made it; the test still reads the same counters through its own copies.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> failNext = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<QThread*> lastThread = std::make_shared<QThread*>(nullptr);

    HostKeyDerivation::Deriver fn() const
    {
        return [calls = calls, failNext = failNext, lastThread = lastThread](const QByteArray& label, const QByteArray& salt) {
            // Counted before the failure check, so a failed run counts as a call too.
            ++*calls;
            *lastThread = QThread::currentThread();
            // exchange clears the flag as it reads it, so one run fails and the next succeeds.
            if (failNext->exchange(false))
                throw std::runtime_error("derivation failed");
            // The salt is the HMAC key and the label the message; tests repeat this call to get
            // the expected key.
            return Crypto::hmacSha256(salt, label);
        };
    }
};

// If the wait fails, that is recorded but result() still follows. Futures expected to fail are
// therefore waited for with waitUntilReady directly, not with this helper.
template <typename T> T await(const Future<T>& future)
{
    EXPECT_TRUE(waitUntilReady(future));
    return future.result();
}

class HostKeyDerivationTest : public ::testing::Test {
protected:
    // The UDID arrives as an already finished Future; passing nullopt plays a host without one.
    // Instances made in one test share facts and deriver, so call counts add up across them.
    HostKeyDerivation make(std::optional<QString> udid = kUdid)
    {
        return HostKeyDerivation(
            facts, [udid] { return Future<std::optional<QString>>::ready(udid); }, deriver.fn());
    }

    FakeHostFacts facts;
    RecordingDeriver deriver;
};

TEST(HostKeyIdentifiers, MatchKnownAnswers)
{
    const Json v = loadVectors(QStringLiteral("storage/host_keys.json"));
    ASSERT_EQ(text(v["saltTagLabel"]), QString::fromLatin1(HostKeyDerivation::kSaltTagLabel));
    ASSERT_EQ(text(v["diagTagLabel"]), QString::fromLatin1(HostKeyDerivation::kDiagTagLabel));
    const QByteArray salt = hexBytes(v["salt"]);
    const QString tag = HostKeyDerivation::saltTagFor(salt);
    EXPECT_EQ(tag, text(v["saltTag"]));
    ASSERT_EQ(v["derivationCacheKeys"].size(), 3u);
    for (const Json& c : v["derivationCacheKeys"])
        EXPECT_EQ(HostKeyDerivation::derivationCacheKey(text(c["label"]), tag), text(c["cacheKey"]));

    const std::optional<QByteArray> diag = HostKeyDerivation::diagTagKey(hexBytes(v["masterKey"]));
    EXPECT_EQ(diag, hexBytes(v["diagTagKey"]));
    ASSERT_EQ(v["keyIds"].size(), 3u);
    for (const Json& k : v["keyIds"])
        EXPECT_EQ(HostKeyDerivation::keyIdFor(diag, text(k["slotLabel"])), text(k["keyId"]));
    // No master key means no diagTagKey, and without that there is no key id either.
    EXPECT_EQ(HostKeyDerivation::diagTagKey(std::nullopt), std::nullopt);
    EXPECT_EQ(HostKeyDerivation::keyIdFor(std::nullopt, QStringLiteral("p:x")), std::nullopt);
}

TEST(HostKeyIdentifiers, Pbkdf2MatchesKnownAnswersOnAWorker)
{
    const Json v = loadVectors(QStringLiteral("storage/host_keys.json"));
    FakeHostFacts facts;
    HostKeyDerivation derivation(facts, {}); // the real 100,000-round deriver
    derivation.setInstallSalt(hexBytes(v["salt"]));
    ASSERT_EQ(v["pbkdf2"].size(), 3u);
    for (const Json& c : v["pbkdf2"]) {
        ASSERT_EQ(c["rounds"].get<int>(), 100000);
        const Future<QByteArray> key = derivation.deriveLabelKey(text(c["label"]).split(QLatin1Char(':')));
        EXPECT_FALSE(key.isReady()) << "the derivation does not run on the main thread";
        EXPECT_EQ(await(key), hexBytes(c["key"]));
    }
}

// The order is UDID, host name, platform, OS version, home. Flags leave parts out or add the OS
// version, and do not move the rest: adding it puts Debian 12 between linux and the home path. The
// label is input to the key, so changing this order changes the derived keys.
TEST_F(HostKeyDerivationTest, LabelsFollowTheFixedComponentOrder)
{
    HostBindingInputs inputs { kUdid, QStringLiteral("build-host"), QStringLiteral("linux"), QStringLiteral("Debian 12"),
        QStringLiteral("/home/ada") };
    using F = HostBindingFlags;
    const struct {
        F flags;
        const char* label;
    } cases[] = {
        { F {}, "4C4C4544-0042-3510-8052-B4C04F4A4B32:build-host:linux:/home/ada" },
        { F { .dropUdid = true }, "build-host:linux:/home/ada" },
        { F { .includeOsVersion = true }, "4C4C4544-0042-3510-8052-B4C04F4A4B32:build-host:linux:Debian 12:/home/ada" },
        { F { .dropHome = true }, "4C4C4544-0042-3510-8052-B4C04F4A4B32:build-host:linux" },
        { F { .dropHostName = true }, "4C4C4544-0042-3510-8052-B4C04F4A4B32:linux:/home/ada" },
        { F { .dropHostName = true, .dropHome = true }, "4C4C4544-0042-3510-8052-B4C04F4A4B32:linux" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(joinLabel(inputs.components(c.flags)), QString::fromLatin1(c.label));

    inputs.hostName.reset();
    inputs.udid.reset();
    EXPECT_EQ(joinLabel(inputs.components({ .includeOsVersion = true })), QStringLiteral("linux:Debian 12:/home/ada"))
        << "absent facts are left out, never written empty";
}

// Earlier classes win. 10.0.0.1.local contains an address but ends in .local, so it is mdns_local;
// localhost.localdomain has a dot but is localhost, not dns_fqdn. ip_like also matches addresses
// written with hyphens or inside other text.
TEST(HostNameClass, ClassifiesInTheGivenOrder)
{
    const struct {
        std::optional<QString> name;
        const char* expected;
    } cases[] = {
        { std::nullopt, "none" },
        { QStringLiteral(""), "empty" },
        { QStringLiteral("LocalHost"), "localhost" },
        { QStringLiteral("localhost.localdomain"), "localhost" },
        { QStringLiteral("bogon"), "bogon" },
        { QStringLiteral("Ada-Laptop.local"), "mdns_local" },
        { QStringLiteral("10.0.0.1.local"), "mdns_local" },
        { QStringLiteral("ip-10-0-12-7"), "ip_like" },
        { QStringLiteral("host192.168.1.20x"), "ip_like" },
        { QStringLiteral("build.example.org"), "dns_fqdn" },
        { QStringLiteral("vm"), "bare" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyHostName(c.name), QString::fromLatin1(c.expected)) << (c.name ? qPrintable(*c.name) : "none");
}

TEST_F(HostKeyDerivationTest, HostFactsAreReadOnceAndFailuresBecomeAbsent)
{
    facts.hostNameThrows = true;
    facts.homeValue = QStringLiteral("");
    HostKeyDerivation derivation = make();
    const HostBindingInputs first = await(derivation.hostBindingInputs(true));
    EXPECT_EQ(first.udid, kUdid);
    EXPECT_EQ(first.hostName, std::nullopt);
    EXPECT_EQ(first.home, std::nullopt);
    EXPECT_EQ(first.platform, QStringLiteral("linux"));
    facts.hostNameThrows = false;
    // The false argument leaves the UDID out although the reader has one. The host name would now
    // be readable, but the facts come from the first read, so reads stays at 1.
    const HostBindingInputs second = await(derivation.hostBindingInputs(false));
    EXPECT_EQ(second.udid, std::nullopt);
    EXPECT_EQ(second.hostName, std::nullopt) << "kept from the first read";
    EXPECT_EQ(facts.reads, 1);
}

TEST_F(HostKeyDerivationTest, OneDerivationPerLabelAndSaltUntilOneFails)
{
    HostKeyDerivation derivation = make();
    const QStringList components { QStringLiteral("a"), QStringLiteral("linux") };
    // Without a salt the error comes back at once in the Future, and the deriver is not called.
    EXPECT_TRUE(derivation.deriveLabelKey(components).hasError()) << "no install salt yet";
    EXPECT_EQ(*deriver.calls, 0);

    derivation.setInstallSalt(kSalt);
    const Future<QByteArray> first = derivation.deriveLabelKey(components);
    const Future<QByteArray> second = derivation.deriveLabelKey(components);
    EXPECT_TRUE(first.sameAs(second)) << "a second caller joins the running derivation";
    const QByteArray key = await(first);
    EXPECT_EQ(key, Crypto::hmacSha256(kSalt, "a:linux"));
    EXPECT_EQ(await(derivation.deriveLabelKey(components)), key);
    EXPECT_EQ(*deriver.calls, 1);
    EXPECT_NE(*deriver.lastThread, QThread::currentThread());
    EXPECT_EQ(derivation.derivedKeys(), QList<QByteArray> { key });

    derivation.setInstallSalt(QByteArray(32, '\x01'));
    await(derivation.deriveLabelKey(components));
    EXPECT_EQ(*deriver.calls, 2) << "another install salt is another cache entry";

    *deriver.failNext = true;
    const QStringList other { QStringLiteral("b"), QStringLiteral("linux") };
    const Future<QByteArray> failed = derivation.deriveLabelKey(other);
    ASSERT_TRUE(waitUntilReady(failed));
    EXPECT_TRUE(failed.hasError());
    EXPECT_FALSE(derivation.hasDerivationFor(other));
    EXPECT_FALSE(await(derivation.deriveLabelKey(other)).isEmpty());
    // Calls so far: first label 1, second salt 2, failed run 3, retry 4.
    EXPECT_EQ(*deriver.calls, 4) << "a failed derivation is run again";
}

// The futures are fetched while the owner lives and awaited after it is destroyed, so the running
// work must not rely on the owner.
TEST_F(HostKeyDerivationTest, DerivationsOutliveTheirOwner)
{
    Future<QByteArray> master;
    Future<std::optional<QByteArray>> v2;
    {
        HostKeyDerivation derivation = make();
        derivation.setInstallSalt(kSalt);
        master = derivation.legacyMasterKey();
        v2 = derivation.legacyV2MasterKey();
    }
    EXPECT_FALSE(await(master).isEmpty());
    EXPECT_TRUE(await(v2).has_value());
}

// With a UDID the label starts with it; without one the label begins at the host name instead of
// failing. The key is memoized, but a failed result is not kept, so one bad run does not block
// later callers.
TEST_F(HostKeyDerivationTest, LegacyMasterKeyUsesThePrimaryOrNoUdidLabel)
{
    for (const std::optional<QString>& udid : { std::optional<QString>(kUdid), std::optional<QString>() }) {
        HostKeyDerivation derivation = make(udid);
        derivation.setInstallSalt(kSalt);
        const QString label = udid ? kUdid + QStringLiteral(":build-host:linux:/home/ada") : QStringLiteral("build-host:linux:/home/ada");
        const Future<QByteArray> memo = derivation.legacyMasterKey();
        EXPECT_TRUE(memo.sameAs(derivation.legacyMasterKey()));
        EXPECT_EQ(await(memo), Crypto::hmacSha256(kSalt, label.toUtf8()));
    }

    HostKeyDerivation failing = make();
    failing.setInstallSalt(kSalt);
    *deriver.failNext = true;
    const Future<QByteArray> failed = failing.legacyMasterKey();
    ASSERT_TRUE(waitUntilReady(failed));
    EXPECT_TRUE(failed.hasError());
    const Future<QByteArray> retry = failing.legacyMasterKey();
    EXPECT_FALSE(retry.sameAs(failed)) << "a failed memo is dropped";
    EXPECT_FALSE(await(retry).isEmpty());
}

// The label carries the OS version, a missing salt gives nullopt, and, unlike the master key, a
// failed attempt is remembered, so the same instance does not try again.
TEST_F(HostKeyDerivationTest, LegacyV2KeyAddsTheOsVersionAndIsKeptForTheRun)
{
    HostKeyDerivation noSalt = make();
    EXPECT_EQ(await(noSalt.legacyV2MasterKey()), std::nullopt);

    HostKeyDerivation derivation = make();
    derivation.setInstallSalt(kSalt);
    const std::optional<QByteArray> v2 = await(derivation.legacyV2MasterKey());
    EXPECT_EQ(
        v2, Crypto::hmacSha256(kSalt, (kUdid + QStringLiteral(":build-host:linux:Debian GNU/Linux 12 (bookworm):/home/ada")).toUtf8()));
    EXPECT_EQ(derivation.knownLegacyV2Key(), v2);
    EXPECT_TRUE(derivation.derivedKeys().isEmpty()) << "the v2 key bypasses the derivation cache";
    EXPECT_NE(v2, await(derivation.legacyMasterKey())) << "only the v2 label carries the OS version";

    HostKeyDerivation failing = make();
    failing.setInstallSalt(kSalt);
    *deriver.failNext = true;
    EXPECT_EQ(await(failing.legacyV2MasterKey()), std::nullopt);
    // The counter already holds the runs of the earlier instance, so the test compares with a
    // snapshot and not a fixed number.
    const int calls = *deriver.calls;
    EXPECT_EQ(await(failing.legacyV2MasterKey()), std::nullopt) << "no new attempt in this run";
    EXPECT_EQ(*deriver.calls, calls);
}

// The master label has no OS version, so its key survives an upgrade of the system; the v2 label
// includes it and gives another key.
TEST_F(HostKeyDerivationTest, OsUpdateChangesOnlyTheV2Key)
{
    HostKeyDerivation before = make();
    before.setInstallSalt(kSalt);
    const QByteArray masterBefore = await(before.legacyMasterKey());
    const std::optional<QByteArray> v2Before = await(before.legacyV2MasterKey());

    facts.osVersionValue = QStringLiteral("Debian GNU/Linux 13 (trixie)");
    HostKeyDerivation after = make(); // the next run reads the new text
    after.setInstallSalt(kSalt);
    EXPECT_EQ(await(after.legacyMasterKey()), masterBefore);
    EXPECT_NE(await(after.legacyV2MasterKey()), v2Before);
}

// Turns each candidate into class=label, with a trailing $ when it is budgeted, so class, label,
// budget and order are compared in one list.
QStringList classes(const QList<RescueCandidate>& candidates)
{
    QStringList out;
    for (const auto& c : candidates)
        out << c.keyClass + QLatin1Char('=') + joinLabel(c.components) + (c.budgeted ? QStringLiteral(" $") : QString());
    return out;
}

TEST_F(HostKeyDerivationTest, RescueCandidatesSkipLabelsThatCoincide)
{
    HostKeyDerivation withUdid = make();
    // none_live is the primary label without the UDID and is the one entry not budgeted; the three
    // others keep the UDID and drop home, host name or both.
    EXPECT_EQ(classes(await(withUdid.rescueCandidates())),
        (QStringList { QStringLiteral("none_live=build-host:linux:/home/ada"),
            QStringLiteral("drop_home=") + kUdid + QStringLiteral(":build-host:linux $"),
            QStringLiteral("drop_hostname=") + kUdid + QStringLiteral(":linux:/home/ada $"),
            QStringLiteral("drop_both=") + kUdid + QStringLiteral(":linux $") }));
    EXPECT_TRUE(withUdid.rescueCandidates().sameAs(withUdid.rescueCandidates()));

    // Here the primary label is build-host:linux. none_live matches it as there is no UDID,
    // drop_home as there is no home, and drop_both repeats linux, so one of four is left.
    facts.homeValue.reset();
    HostKeyDerivation noHome = make(std::nullopt);
    // Without a home, drop_home equals the primary label and drop_both equals drop_hostname.
    EXPECT_EQ(classes(await(noHome.rescueCandidates())), (QStringList { QStringLiteral("drop_hostname=linux $") }));
}

// The passed master key goes into the first entry, and its slot label is p: followed by the joined
// label. This list starts with the primary label itself, which the rescue list leaves out.
TEST_F(HostKeyDerivationTest, RestoreCandidatesListEachSlotLabelOnce)
{
    HostKeyDerivation derivation = make();
    const QByteArray master(32, 'm');
    const QList<KeySlotLabel> withMaster = await(derivation.keySlotCandidates(master));
    QStringList seen;
    for (const KeySlotLabel& c : withMaster)
        seen << c.keyClass;
    EXPECT_EQ(seen,
        (QStringList { QStringLiteral("primary"), QStringLiteral("none_live"), QStringLiteral("drop_home"), QStringLiteral("drop_hostname"),
            QStringLiteral("drop_both") }));
    EXPECT_EQ(withMaster[0].key, master);
    EXPECT_EQ(withMaster[0].slotLabel, QStringLiteral("p:") + kUdid + QStringLiteral(":build-host:linux:/home/ada"));
    EXPECT_TRUE(withMaster[0].budgeted);
    EXPECT_FALSE(withMaster[1].budgeted);
    EXPECT_TRUE(withMaster[1].withoutUdid);
    EXPECT_FALSE(withMaster[2].withoutUdid);

    // Without a UDID the first entry is named live, and none_live would repeat its label, so four
    // entries remain of five. With no master passed, the first entry's key is nullopt.
    HostKeyDerivation noUdid = make(std::nullopt);
    const QList<KeySlotLabel> without = await(noUdid.keySlotCandidates(std::nullopt));
    ASSERT_EQ(without.size(), 4);
    EXPECT_EQ(without[0].keyClass, QStringLiteral("live"));
    EXPECT_EQ(without[0].key, std::nullopt);
    EXPECT_EQ(without[0].components, (QStringList { QStringLiteral("build-host"), QStringLiteral("linux"), QStringLiteral("/home/ada") }));
    for (const KeySlotLabel& c : without)
        EXPECT_TRUE(c.withoutUdid) << qPrintable(c.keyClass);
}

// The provider supplies the passphrase and nothing else; host name, OS version and home come from
// the host facts. Replacing the provider therefore changes the derived v1 key while the other
// inputs stay the same.
TEST_F(HostKeyDerivationTest, LegacyV1InputsComeFromThePassphraseProviderAndHostFacts)
{
    HostKeyDerivation derivation = make();
    struct Rotated : LegacyPassphraseProvider {
        QString legacyStoragePassphrase() const override { return QStringLiteral("rotated"); }
    } rotated;
    const LegacyV1KeyInputs builtIn = derivation.legacyV1KeyInputs(LegacyPassphraseProvider::builtIn());
    EXPECT_EQ(builtIn.passphrase, QStringLiteral("Morvanet_LockerPlinths_v3_1987"));
    EXPECT_EQ(builtIn.hostName, QStringLiteral("build-host"));
    EXPECT_EQ(builtIn.osVersion, QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
    EXPECT_EQ(builtIn.home, QStringLiteral("/home/ada"));
    EXPECT_EQ(derivation.legacyV1KeyInputs(rotated).passphrase, QStringLiteral("rotated"));
    EXPECT_NE(SecureEnvelope::legacyV1Key(builtIn), SecureEnvelope::legacyV1Key(derivation.legacyV1KeyInputs(rotated)));
}

} // namespace
