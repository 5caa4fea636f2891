/*
 * Seals crash dumps with AES-256-GCM and opens them again, using one key kept in secure storage.
 * Both directions obtain it through key(), which caches it in memory after the first successful
 * load or creation. A sealed file holds the nonce, then the tag, then the ciphertext, and the two
 * directions must agree on that layout. Sealing removes the plaintext as its last step, while
 * opening leaves the file untouched and reports a status that separates a missing key from a bad
 * dump.
 */
#include "app/telemetry/crash_dump_enc.h"

#include "app/log/diagnostics_errors.h"
#include "app/log/secret_bytes_store.h"
#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/storage/secure/secure_storage_locked_error.h"

#include <QFile>
#include <QFileInfo>

namespace {

QString tag()
{
    return QStringLiteral("[CrashDumpEnc] ");
}

// Replaces existing content; a short write or a failed flush counts as failure.
bool writeFlushed(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    return written;
}

} // namespace

CrashDumpEnc::CrashDumpEnc(SecretBytesStore* store, RandomSource random)
    : m_store(store)
    , m_random(random ? std::move(random) : RandomSource(&Crypto::randomBytes))
{
}

CrashDumpEnc& CrashDumpEnc::instance()
{
    static CrashDumpEnc* enc = new CrashDumpEnc; // lives until exit
    return *enc;
}

QCoro::Task<QByteArray> CrashDumpEnc::key()
{
    if (m_key)
        co_return QByteArray(*m_key);
    // The installed store is looked up on use rather than in the constructor, so this object may
    // be created before the store is.
    SecretBytesStore* store = m_store ? m_store : SecretBytesStore::installed();
    if (!store)
        throw DiagnosticsStateError(QStringLiteral("secure storage unavailable"));
    std::optional<QByteArray> stored;
    // A locked store must end the call here. Falling through would generate a new key and try to
    // write it over the existing one, leaving earlier dumps impossible to open.
    try {
        stored = co_await store->readBytes(QString::fromLatin1(kKeyName));
    } catch (const SecureStorageLockedError&) {
        appLog(tag() + QStringLiteral("crash-dump key unavailable: storage locked"));
        throw;
    }
    if (m_key)
        co_return QByteArray(*m_key); // another caller finished first while this one waited
    if (stored && stored->size() == kKeyBytes) {
        m_key = *stored;
        co_return QByteArray(*m_key);
    }
    // A stored value of the wrong length cannot serve as the key, so it is wiped and replaced by
    // the fresh one below.
    if (stored)
        Crypto::wipe(*stored);
    QByteArray fresh = m_random(kKeyBytes);
    if (fresh.size() != kKeyBytes)
        throw CryptoError(QStringLiteral("crypto_random"), QStringLiteral("short random key"));
    // Stored before it is cached: if the write throws, m_key stays empty and no dump gets sealed
    // under a key that would vanish at exit.
    co_await store->writeBytes(QString::fromLatin1(kKeyName), fresh);
    appLog(tag() + QStringLiteral("generated new crash-dump key"));
    m_key = fresh;
    co_return fresh;
}

// Both a.txt and a.TXT become a.enc, while a.dmp becomes a.dmp.enc.
QString CrashDumpEnc::sealedDumpName(const QString& path)
{
    if (path.endsWith(QStringLiteral(".txt"), Qt::CaseInsensitive))
        return path.left(path.size() - 4) + QStringLiteral(".enc");
    return path + QStringLiteral(".enc");
}

// An empty result means that no sealed file was produced. When sealing fails the plaintext file
// stays in place, so a later call can try again.
QCoro::Task<std::optional<QString>> CrashDumpEnc::encryptFile(QString path)
{
    QFile plain(path);
    if (!plain.exists())
        co_return std::nullopt;
    if (!plain.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    QByteArray bytes = plain.readAll();
    plain.close();
    // An empty dump has nothing to seal, and its sealed form would be a bare header, which
    // decryptFile rejects as too short.
    if (bytes.isEmpty()) {
        QFile::remove(path);
        co_return std::nullopt;
    }
    const QString sealedPath = sealedDumpName(path);
    try {
        const QByteArray dumpKey = co_await key();
        const QByteArray nonce = m_random(Crypto::kGcmNonceBytes);
        const QByteArray output = Crypto::aes256GcmSeal(dumpKey, nonce, bytes);
        if (output.size() < Crypto::kGcmTagBytes)
            throw DiagnosticsStateError(QStringLiteral("GCM output shorter than tag length"));
        // The GCM output ends with the tag, so for a 100-byte dump the first 100 bytes are
        // ciphertext. The tag is moved in front of it for the file.
        const qsizetype cipherBytes = output.size() - Crypto::kGcmTagBytes;
        const QByteArray sealed = nonce + output.right(Crypto::kGcmTagBytes) + output.left(cipherBytes);
        if (!writeFlushed(sealedPath, sealed))
            throw DiagnosticsStateError(QStringLiteral("cannot write ") + sealedPath);
    } catch (...) {
        Crypto::wipe(bytes);
        appLog(tag() + QStringLiteral("encrypt failed for ") + path + QStringLiteral(": ") + describeException(std::current_exception()));
        co_return std::nullopt;
    }
    // The plaintext goes only once the sealed copy is on disk.
    writeFlushed(path, QByteArray(bytes.size(), '\0'));
    Crypto::wipe(bytes);
    QFile::remove(path);
    appLog(tag() + QStringLiteral("encrypted ") + path + QStringLiteral(" -> ") + sealedPath);
    co_return sealedPath;
}

QCoro::Task<CrashDumpEnc::OpenResult> CrashDumpEnc::decryptFile(QString path)
{
    QFile file(path);
    if (!file.exists())
        co_return OpenResult { OpenStatus::missing, {} };
    if (!file.open(QIODevice::ReadOnly)) {
        appLog(tag() + QStringLiteral("decrypt failed for ") + path + QStringLiteral(": cannot read"));
        co_return OpenResult { OpenStatus::unreadable, {} };
    }
    const QByteArray bytes = file.readAll();
    file.close();
    // Equality is too short as well, since a file of exactly the header size carries no
    // ciphertext.
    const bool tooShort = bytes.size() <= kHeaderBytes;
    if (tooShort)
        appLog(tag() + path + QStringLiteral(" too short to be a valid dump"));
    QByteArray dumpKey;
    try {
        dumpKey = co_await key();
    } catch (...) {
        // Without the key nothing can be said about the dump: it stays for a later run.
        appLog(tag() + QStringLiteral("decrypt failed for ") + path + QStringLiteral(": ") + describeException(std::current_exception()));
        co_return OpenResult { OpenStatus::keyUnavailable, {} };
    }
    // Judged only after the key was obtained, so with the key unavailable even a short file is
    // reported as keyUnavailable and not as undecryptable.
    if (tooShort)
        co_return OpenResult { OpenStatus::undecryptable, {} };
    try {
        const QByteArray nonce = bytes.left(Crypto::kGcmNonceBytes);
        const QByteArray tagBytes = bytes.mid(Crypto::kGcmNonceBytes, Crypto::kGcmTagBytes);
        const QByteArray cipher = bytes.mid(kHeaderBytes);
        // Puts the tag back behind the ciphertext, the order the cipher call works with. An empty
        // result means the tag did not match, through a different key or altered bytes.
        std::optional<QByteArray> plain = Crypto::aes256GcmOpen(dumpKey, nonce, cipher + tagBytes);
        if (!plain) {
            appLog(tag() + QStringLiteral("decrypt failed for ") + path + QStringLiteral(": authentication failed"));
            co_return OpenResult { OpenStatus::undecryptable, {} };
        }
        // The core writes its dumps in UTF-8.
        const QString text = QString::fromUtf8(*plain);
        Crypto::wipe(*plain);
        co_return OpenResult { OpenStatus::opened, text };
    } catch (...) {
        // An exception is not proof of a bad dump, so it maps to unreadable, apart from the
        // undecryptable given for failed authentication.
        appLog(tag() + QStringLiteral("decrypt failed for ") + path + QStringLiteral(": ") + describeException(std::current_exception()));
        co_return OpenResult { OpenStatus::unreadable, {} };
    }
}
