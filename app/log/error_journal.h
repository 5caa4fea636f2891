#pragma once

// The always-on encrypted journal of errors support may need later, in
// "error-journal.log.enc" below the log directory. Its key is 32 random bytes kept in
// secure storage; the same key seals the operational and flow-observability outboxes.
//
// Threads: main thread only. Appends are written in the order they were called.

#include "app/log/encrypted_log_file.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class SecretBytesStore;

class ErrorJournal {
public:
    static constexpr qint64 kSizeLimit = 1024 * 1024;
    static constexpr char kFileName[] = "error-journal.log.enc";
    static constexpr char kKeyName[] = "security_error_journal_key";
    static constexpr int kKeyBytes = 32;

    using RandomSource = std::function<QByteArray(int)>;

    // store == nullptr means "whatever SecretBytesStore::installed() is at the time".
    explicit ErrorJournal(SecretBytesStore* store = nullptr, RandomSource random = {});
    static ErrorJournal& instance();
    // Drops the process's journal (its cached key and file), so the next instance() starts
    // as in a fresh process. For tests.
    static void resetInstanceForTests();

    // Never fails towards the caller; without a key or a file the line is lost.
    Future<void> append(const QString& category, const QString& message);

    // The cached key, or one load shared by every caller until it settles. A load that
    // fails answers none and is tried again next time.
    Future<std::optional<QByteArray>> key();

    std::optional<QString> file(bool create) { return m_file.file(create); }

    // The journal's readable records from its last 128 KiB, read on a worker; "" when there
    // is no key, no file or on any error.
    QCoro::Task<QString> readTail();

    // The stored log key with its rule: read it, and when absent or not 32 bytes, make and
    // store a fresh one. Throws when storage fails. Shared with the outboxes.
    static QCoro::Task<QByteArray> loadOrCreateKey(SecretBytesStore* store, RandomSource random);

private:
    QCoro::Task<void> appendTask(QString category, QString message);
    QCoro::Task<std::optional<QByteArray>> loadKeyTask();

    // Expires with this object; callbacks and coroutines that resume later check it first.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    SecretBytesStore* m_store;
    RandomSource m_random;
    std::optional<QByteArray> m_key;
    std::optional<Future<std::optional<QByteArray>>> m_keyLoad;
    EncryptedLogFile m_file;
};
