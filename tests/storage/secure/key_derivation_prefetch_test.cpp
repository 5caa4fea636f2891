#include "app/storage/key_derivation_prefetch.h"
#include "tests/storage/secure/secure_storage_rig.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

const QByteArray kKeyDerivationPrefetchTestSalt = QByteArray::fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff");
const QByteArray kOtherSalt = QByteArray::fromHex("00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0");
const QString kMachineId = QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4"); // the rig's hardware id

QByteArray b64(const QByteArray& bytes)
{
    return bytes.toBase64();
}

QByteArray realDerive(const QByteArray& label, const QByteArray& salt)
{
    return Crypto::pbkdf2HmacSha256(label, salt, 100000, 32);
}

TEST(InstallSaltInFile, IsTheFirstTopLevelMember)
{
    const QByteArray salt = b64(kKeyDerivationPrefetchTestSalt);
    const QByteArray other = b64(kOtherSalt);
    const struct {
        const char* name;
        QByteArray file;
        std::optional<QByteArray> salt;
    } cases[] = {
        { "among other members", "{\"theme\":\"dark\",\"n\":[1,2],\"secure_install_salt_v2\":\"" + salt + "\",\"z\":null}",
            kKeyDerivationPrefetchTestSalt },
        { "nested namesake ignored", "{\"x\":{\"secure_install_salt_v2\":\"" + other + "\"},\"secure_install_salt_v2\":\"" + salt + "\"}",
            kKeyDerivationPrefetchTestSalt },
        { "first of two", "{\"secure_install_salt_v2\":\"" + salt + "\",\"secure_install_salt_v2\":\"" + other + "\"}",
            kKeyDerivationPrefetchTestSalt },
        { "nothing read past it", "{\"secure_install_salt_v2\":\"" + salt + "\",\"rest\":", kKeyDerivationPrefetchTestSalt },
        { "not a string", "{\"secure_install_salt_v2\":12}", std::nullopt },
        { "31 bytes", "{\"secure_install_salt_v2\":\"" + b64(kKeyDerivationPrefetchTestSalt.left(31)) + "\"}", std::nullopt },
        { "not base64", "{\"secure_install_salt_v2\":\"@@@@\"}", std::nullopt },
        { "absent", "{\"secure_install_salt\":\"" + salt + "\"}", std::nullopt },
        { "array document", "[{\"secure_install_salt_v2\":\"" + salt + "\"}]", std::nullopt },
        { "not JSON", "secure_install_salt_v2", std::nullopt },
    };
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    for (const auto& c : cases) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.file);
        file.close();
        EXPECT_EQ(KeyDerivationPrefetch::readInstallSalt(path), c.salt) << c.name;
    }
    EXPECT_EQ(KeyDerivationPrefetch::readInstallSalt(dir.filePath(QStringLiteral("missing.json"))), std::nullopt);
}

// Two runs of the real storage over one file, the second with its deriver asking the prefetch
// first, as the production storage does.
class KeyDerivationPrefetchTest : public SecureStorageTest {
protected:
    void sealAValue()
    {
        rig.deriver = &realDerive;
        SecureStorageService& first = rig.startReady();
        settle(first.write(QStringLiteral("auth_api_token"), QStringLiteral("t0k3n")));
        ASSERT_TRUE(fileText("secure_auth_api_token").value_or(QString()).startsWith(QLatin1String("ENCv3:")));
    }

    void restartAskingFirst(KeyDerivationPrefetch& prefetch)
    {
        rig.deriver = [this, &prefetch](const QByteArray& label, const QByteArray& salt) {
            if (std::optional<QByteArray> key = prefetch.take(label, salt)) {
                ++served;
                return *key;
            }
            return realDerive(label, salt);
        };
        rig.restart();
        const Future<void> ready = rig.service->ready();
        ASSERT_TRUE(waitUntilReady(ready, 20000));
        ASSERT_FALSE(ready.hasError()) << messageOf(ready.error()).toStdString();
    }

    std::atomic<int> served { 0 };
};

TEST_F(KeyDerivationPrefetchTest, ServesTheKeyTheStorageWouldDerive)
{
    sealAValue();
    KeyDerivationPrefetch prefetch(rig.facts, [] { return kMachineId; });
    prefetch.start(rig.path());

    restartAskingFirst(prefetch);
    EXPECT_EQ(served, 1);
    EXPECT_EQ(settle(rig.service->read(QStringLiteral("auth_api_token"))), std::optional<QString>(QStringLiteral("t0k3n")));
    EXPECT_EQ(rig.service->keySource(), std::optional<QString>(QStringLiteral("legacy_full")));
}

TEST_F(KeyDerivationPrefetchTest, OtherInputsLeaveTheDerivationToTheStorage)
{
    sealAValue();
    // Another machine id gives another label: the prefetch's key must not be used.
    KeyDerivationPrefetch prefetch(rig.facts, [] { return QStringLiteral("00000000000000000000000000000001"); });
    prefetch.start(rig.path());

    restartAskingFirst(prefetch);
    EXPECT_EQ(served, 0);
    EXPECT_EQ(settle(rig.service->read(QStringLiteral("auth_api_token"))), std::optional<QString>(QStringLiteral("t0k3n")));
}

TEST_F(KeyDerivationPrefetchTest, IsOneShot)
{
    sealAValue();
    const QByteArray salt = *KeyDerivationPrefetch::readInstallSalt(rig.path());
    const QByteArray label = QStringLiteral("%1:build-host:linux:/home/ada").arg(kMachineId).toUtf8();

    KeyDerivationPrefetch missed(rig.facts, [] { return kMachineId; });
    missed.start(rig.path());
    EXPECT_EQ(missed.take(label, kOtherSalt), std::nullopt);
    EXPECT_EQ(missed.take(label, salt), std::nullopt) << "a consumed prefetch serves nobody";

    KeyDerivationPrefetch taken(rig.facts, [] { return kMachineId; });
    taken.start(rig.path());
    EXPECT_EQ(taken.take(label, salt), realDerive(label, salt));
    EXPECT_EQ(taken.take(label, salt), std::nullopt);

    KeyDerivationPrefetch discarded(rig.facts, [] { return kMachineId; });
    discarded.start(rig.path());
    discarded.discard();
    EXPECT_EQ(discarded.take(label, salt), std::nullopt);

    KeyDerivationPrefetch settled(rig.facts, [] { return kMachineId; });
    settled.start(rig.path());
    settled.settle();
    EXPECT_EQ(settled.take(label, salt), std::nullopt);

    KeyDerivationPrefetch neverStarted(rig.facts, [] { return kMachineId; });
    EXPECT_EQ(neverStarted.take(label, salt), std::nullopt);
}

TEST_F(KeyDerivationPrefetchTest, WithoutAnEarlyUdidReaderNothingIsDerivedAhead)
{
    sealAValue();
    // A platform whose hardware identifier cannot be read this early.
    KeyDerivationPrefetch prefetch(rig.facts, {});
    prefetch.start(rig.path());
    restartAskingFirst(prefetch);
    EXPECT_EQ(served, 0);
    EXPECT_EQ(settle(rig.service->read(QStringLiteral("auth_api_token"))), std::optional<QString>(QStringLiteral("t0k3n")));
}

TEST_F(KeyDerivationPrefetchTest, FirstStartHasNothingToTake)
{
    KeyDerivationPrefetch prefetch(rig.facts, [] { return kMachineId; });
    prefetch.start(rig.path()); // no file yet
    restartAskingFirst(prefetch);
    EXPECT_EQ(served, 0);
}

} // namespace
