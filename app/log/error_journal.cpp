/*
 * Seals each error line under a key from key() and appends it to the file; readTail() opens the
 * end of that file with the same key. key() answers from memory, joins a load already running or
 * starts one. Failures end here as a lost line or an empty answer, except in loadOrCreateKey(),
 * which throws and leaves the decision to its caller.
 */
#include "app/log/error_journal.h"

#include "app/log/log_record.h"
#include "app/log/log_tail.h"
#include "app/log/secret_bytes_store.h"
#include "app/platform/crypto.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/runtime/worker.h"

#include <utility>

ErrorJournal::ErrorJournal(SecretBytesStore* store, RandomSource random)
    : m_store(store)
    , m_random(random ? std::move(random) : RandomSource(&Crypto::randomBytes))
    , m_file(QString::fromLatin1(kFileName), kSizeLimit)
{
}

namespace {
ErrorJournal*& processJournal()
{
    static ErrorJournal* journal = nullptr;
    return journal;
}
} // namespace

ErrorJournal& ErrorJournal::instance()
{
    if (!processJournal())
        processJournal() = new ErrorJournal; // lives until exit
    return *processJournal();
}

void ErrorJournal::resetInstanceForTests()
{
    delete std::exchange(processJournal(), nullptr);
}

Future<void> ErrorJournal::append(const QString& category, const QString& message)
{
    return toFuture(appendTask(category, message));
}

QCoro::Task<void> ErrorJournal::appendTask(QString category, QString message)
{
    // Taken before the first suspension: the journal may be destroyed while the key loads, and its
    // members must not be touched after that.
    const std::weak_ptr<bool> alive = m_alive;
    try {
        const std::optional<QByteArray> journalKey = co_await key();
        if (!journalKey || alive.expired())
            co_return;
        // The time is read after the wait for the key, so a line held up by a slow load carries
        // the time it was written, not the time of the call.
        const QString line = QLatin1Char('[') + formatLogTimestampMicros(Clock::instance().wallNowMicros()) + QStringLiteral("] [")
            + category + QStringLiteral("] ") + message;
        m_file.appendSealed(line, *journalKey);
    } catch (...) {
        // The journal never fails towards its callers.
    }
}

Future<std::optional<QByteArray>> ErrorJournal::key()
{
    if (m_key)
        return Future<std::optional<QByteArray>>::ready(m_key);
    // Callers that arrive while a load runs share it: two loads could each store a fresh
    // key, and records sealed under the first would become unreadable.
    if (m_keyLoad)
        return *m_keyLoad;
    Future<std::optional<QByteArray>> load = toFuture(loadKeyTask());
    // A load that settled at once has already run its own reset of m_keyLoad. Storing it now would
    // keep a finished load for good, and after a failure every later call would get that same
    // empty answer instead of a new try.
    if (!load.isReady())
        m_keyLoad = load;
    return load;
}

QCoro::Task<std::optional<QByteArray>> ErrorJournal::loadKeyTask()
{
    const std::weak_ptr<bool> alive = m_alive;
    std::optional<QByteArray> result;
    try {
        SecretBytesStore* store = m_store ? m_store : SecretBytesStore::installed();
        result = co_await loadOrCreateKey(store, m_random);
    } catch (...) {
        result.reset();
    }
    if (alive.expired())
        co_return result;
    // A failed load stores none here, so the next key() call starts another.
    m_key = result;
    m_keyLoad.reset();
    co_return result;
}

QCoro::Task<QByteArray> ErrorJournal::loadOrCreateKey(SecretBytesStore* store, RandomSource random)
{
    if (!store)
        throw AppError(QStringLiteral("secure_storage_unavailable"), QStringLiteral("no secure storage installed"));
    std::optional<QByteArray> stored = co_await store->readBytes(QString::fromLatin1(kKeyName));
    // A stored value of any other length, say 16 bytes, is wiped from memory and replaced below.
    if (stored && stored->size() == kKeyBytes)
        co_return *stored;
    if (stored)
        Crypto::wipe(*stored);
    QByteArray fresh = random ? random(kKeyBytes) : Crypto::randomBytes(kKeyBytes);
    if (fresh.size() != kKeyBytes)
        throw CryptoError(QStringLiteral("crypto_random"), QStringLiteral("short random key"));
    // The key is handed out only after it is stored: if the write throws, nothing gets sealed
    // under a key that would be lost at exit.
    co_await store->writeBytes(QString::fromLatin1(kKeyName), fresh);
    co_return fresh;
}

QCoro::Task<QString> ErrorJournal::readTail()
{
    try {
        const std::optional<QByteArray> journalKey = co_await key();
        if (!journalKey)
            co_return QString();
        // Asks without create, so reading does not leave an empty file behind.
        const std::optional<QString> path = file(false);
        if (!path)
            co_return QString();
        // The worker gets its own copies and does not touch the journal, which belongs to the main
        // thread.
        const QString filePath = *path;
        const QByteArray keyBytes = *journalKey;
        // Records are ASCII, so the chunk is read one character per byte.
        auto read
            = [filePath, keyBytes] { return LogTail::read(filePath, keyBytes, LogTail::kErrorJournalBytes, LogTail::Decoding::latin1); };
        const QString tail = co_await runInWorker(std::move(read));
        co_return tail;
    } catch (...) {
        co_return QString();
    }
}
