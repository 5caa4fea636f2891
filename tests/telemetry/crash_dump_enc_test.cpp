/*
 * Checks how CrashDumpEnc seals plaintext crash dumps into .enc files and opens them again, with
 * real files and a fake key store. encryptFile takes its key from the store, creating one if
 * needed, writes the sealed copy and removes the plaintext; decryptFile reports a status that
 * separates a missing file, an unopenable one and an unavailable key. Several tests take the
 * sealed bytes apart or build them by hand, so they also fix the file layout.
 */
#include "app/platform/crypto.h"
#include "app/storage/secure/secure_storage_locked_error.h"
#include "app/telemetry/crash_dump_enc.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_secret_bytes_store.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

namespace {

// The tests read and plant the key under this name, so it must match the one CrashDumpEnc uses.
const QString kKeyName = QStringLiteral("security_crash_dump_key");

class CrashDumpEncTest : public TempAppDataTest {
protected:
    QString write(const QString& name, const QByteArray& bytes)
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }
    static QByteArray read(const QString& p)
    {
        QFile file(p);
        // A file that cannot be opened reads as empty, the same as an empty file.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    template <typename T> T run(QCoro::Task<T> task) { return awaitTaskReal(std::move(task)); }

    FakeSecretBytesStore store;
};

TEST_F(CrashDumpEncTest, SealsNonceTagCiphertextAndOpensUtf8)
{
    // Text outside ASCII makes the byte count differ from the character count, so the size check
    // below holds only for UTF-8 bytes.
    const QByteArray dump = QStringLiteral("panic: 节点 crashed ü at 0x7f00\n").toUtf8();
    const QString plain = write(QStringLiteral("kiln-panic-1.txt"), dump);
    CrashDumpEnc enc(&store);
    const std::optional<QString> sealed = run(enc.encryptFile(plain));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, path(QStringLiteral("kiln-panic-1.enc")));
    EXPECT_FALSE(QFileInfo::exists(plain));

    // The store started out empty: sealing the first dump created this key and saved it.
    const QByteArray key = store.values.value(kKeyName);
    ASSERT_EQ(key.size(), 32);
    const QByteArray bytes = read(*sealed);
    // 12 bytes of nonce, 16 of tag, then the ciphertext, which in GCM is as long as the plaintext.
    // aes256GcmOpen wants the tag last, hence the reordering below.
    ASSERT_EQ(bytes.size(), 12 + 16 + dump.size());
    // The tag comes before the ciphertext.
    EXPECT_EQ(Crypto::aes256GcmOpen(key, bytes.left(12), bytes.mid(28) + bytes.mid(12, 16)), std::optional<QByteArray>(dump));

    // A new instance has to take the key from the store, as it would after a restart.
    const CrashDumpEnc::OpenResult opened = run(CrashDumpEnc(&store).decryptFile(*sealed));
    EXPECT_EQ(opened.status, CrashDumpEnc::OpenStatus::opened);
    EXPECT_EQ(opened.text, QStringLiteral("panic: 节点 crashed ü at 0x7f00\n"));
}

TEST_F(CrashDumpEncTest, AnEmptyDumpIsDeletedWithoutASealedCopy)
{
    const QString plain = write(QStringLiteral("signal-crash-1.txt"), {});
    CrashDumpEnc enc(&store);
    EXPECT_FALSE(run(enc.encryptFile(plain)));
    EXPECT_FALSE(QFileInfo::exists(plain));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("signal-crash-1.enc"))));
}

TEST_F(CrashDumpEncTest, AShortStoredKeyIsReplacedAndItsDumpsNoLongerOpen)
{
    // A key of 16 bytes cannot serve AES-256, so it is overwritten with a new one, in a single
    // write.
    store.values.insert(kKeyName, QByteArray(16, 'o'));
    CrashDumpEnc enc(&store);
    const QByteArray key = run(enc.key());
    EXPECT_EQ(key.size(), 32);
    EXPECT_EQ(store.values.value(kKeyName), key);
    EXPECT_EQ(store.writes, 1);

    const QByteArray foreignKey(32, 'f');
    const QByteArray nonce(12, 'n');
    const QByteArray out = Crypto::aes256GcmSeal(foreignKey, nonce, QByteArrayLiteral("old dump"));
    // Sealing returns the ciphertext followed by the tag; the last 16 bytes move forward to match
    // the file layout. The file is well formed, so only its foreign key stops it from opening.
    const QString sealed = write(QStringLiteral("kiln-panic-old.enc"), nonce + out.right(16) + out.left(out.size() - 16));
    EXPECT_EQ(run(enc.decryptFile(sealed)).status, CrashDumpEnc::OpenStatus::undecryptable);
}

TEST_F(CrashDumpEncTest, OpenStatusTellsUnopenableFromKeyTrouble)
{
    store.values.insert(kKeyName, QByteArray(32, 'k'));
    // 28 bytes hold a nonce and a tag but no ciphertext. 29 is the shortest length with any, and
    // that file then fails authentication.
    const QString shortFile = write(QStringLiteral("signal-crash-short.enc"), QByteArray(28, 'x'));
    const QString minimal = write(QStringLiteral("signal-crash-min.enc"), QByteArray(29, 'x'));

    CrashDumpEnc enc(&store);
    EXPECT_EQ(run(enc.decryptFile(shortFile)).status, CrashDumpEnc::OpenStatus::undecryptable);
    EXPECT_EQ(run(enc.decryptFile(minimal)).status, CrashDumpEnc::OpenStatus::undecryptable);
    EXPECT_EQ(run(enc.decryptFile(path(QStringLiteral("none.enc")))).status, CrashDumpEnc::OpenStatus::missing);
    EXPECT_TRUE(QFileInfo::exists(shortFile)) << "opening never deletes";

    store.failReads = true;
    CrashDumpEnc locked(&store);
    // The same short file was undecryptable a moment ago. Without a key the answer must be
    // keyUnavailable, because callers may delete what is undecryptable.
    EXPECT_EQ(run(locked.decryptFile(shortFile)).status, CrashDumpEnc::OpenStatus::keyUnavailable);
    EXPECT_EQ(run(locked.decryptFile(minimal)).status, CrashDumpEnc::OpenStatus::keyUnavailable);
    const QString plain = write(QStringLiteral("kiln-panic-2.txt"), QByteArrayLiteral("dump"));
    EXPECT_FALSE(run(locked.encryptFile(plain)));
    EXPECT_EQ(read(plain), QByteArrayLiteral("dump")) << "the plaintext stays for the next run";
}

TEST(CrashDumpNames, SealedNameReplacesTxtInAnyCase)
{
    EXPECT_EQ(CrashDumpEnc::sealedDumpName(QStringLiteral("/d/kiln-panic-1.txt")), QStringLiteral("/d/kiln-panic-1.enc"));
    EXPECT_EQ(CrashDumpEnc::sealedDumpName(QStringLiteral("/d/kiln-panic-1.TXT")), QStringLiteral("/d/kiln-panic-1.enc"));
    // Only a .txt ending is replaced; any other name keeps its ending and gains .enc.
    EXPECT_EQ(CrashDumpEnc::sealedDumpName(QStringLiteral("/d/kiln-panic-1.log")), QStringLiteral("/d/kiln-panic-1.log.enc"));
}

} // namespace
