#pragma once

// Seals the core's plaintext crash dumps under the crash-dump key and opens them again for
// upload. A sealed dump is nonce (12 bytes), tag (16 bytes), then the AES-256-GCM ciphertext;
// no associated data. The key is 32 bytes under "security_crash_dump_key" in secure storage,
// made on first use and cached.
//
// Threads: main thread only; files are small and handled one at a time.

#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class SecretBytesStore;

class CrashDumpEnc {
public:
    static constexpr char kKeyName[] = "security_crash_dump_key";
    static constexpr int kKeyBytes = 32;
    static constexpr int kHeaderBytes = 28; // nonce and tag

    using RandomSource = std::function<QByteArray(int)>;

    // What opening a sealed dump gave. Only undecryptable says the file can never open:
    // the key was read and the dump is too short or fails its authentication check.
    enum class OpenStatus { opened, missing, unreadable, keyUnavailable, undecryptable };
    struct OpenResult {
        OpenStatus status = OpenStatus::missing;
        QString text;
    };

    // store == nullptr means "whatever SecretBytesStore::installed() is at the time".
    explicit CrashDumpEnc(SecretBytesStore* store = nullptr, RandomSource random = {});
    static CrashDumpEnc& instance();

    // The cached key, else the stored one, else a fresh one that is stored first. Throws
    // what storage throws (SecureStorageLockedError while locked).
    QCoro::Task<QByteArray> key();

    // The sealed file's path, or none (missing, empty, or a failure that leaves the
    // plaintext for the next run).
    QCoro::Task<std::optional<QString>> encryptFile(QString path);
    QCoro::Task<OpenResult> decryptFile(QString path);

    // The sealed name of a plaintext dump: ".txt" (any letter case) becomes ".enc", else
    // ".enc" is appended.
    static QString sealedDumpName(const QString& path);

private:
    SecretBytesStore* m_store;
    RandomSource m_random;
    std::optional<QByteArray> m_key;
};
