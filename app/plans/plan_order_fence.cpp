#include "app/plans/plan_order_fence.h"

#include "app/api/secure_storage_access.h"
#include "app/identity/protected_value_quarantine.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/plans/order_values.h"
#include "app/plans/plan_order_errors.h"
#include "app/platform/crypto.h"
#include "app/runtime/app_error.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/storage/secure/secure_storage_service.h"

#include <algorithm>
#include <limits>

namespace {

const QString kStoredName = QStringLiteral("payment_plan_order_submission_fences");
constexpr qsizetype kMaxFences = 256;
constexpr int kReadAttempts = 3;

void log(const QString& text)
{
    appLog(QStringLiteral("[PlanOrderFence] ") + text);
}

bool isFenceKey(const std::string& key)
{
    if (key.size() != 64)
        return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "version" 1, or an integer of 2 or more (a newer schema); none for anything else.
std::optional<qint64> documentVersion(const Json& document)
{
    const auto it = document.find("version");
    if (it == document.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto version = it->get<std::uint64_t>();
        if (version == 0)
            return std::nullopt;
        return static_cast<qint64>(std::min<std::uint64_t>(version, std::numeric_limits<qint64>::max()));
    }
    const qint64 version = it->get<qint64>();
    return version >= 1 ? std::optional<qint64>(version) : std::nullopt;
}

// The record of an entry, or none for one that breaks its format; other errors pass on.
std::optional<PlanOrderFenceRecord> recordOf(const Json& value)
{
    try {
        return PlanOrderFenceRecord::fromJson(value);
    } catch (const PlanOrderFenceFormatError&) {
        return std::nullopt;
    }
}

Json documentOf(const PlanOrderFence::FenceMap& fences)
{
    Json records = Json::object();
    for (auto it = fences.constBegin(); it != fences.constEnd(); ++it)
        records[it.key().toStdString()] = it.value().toJson();
    return Json { { "version", 1 }, { "records", std::move(records) } };
}

} // namespace

PlanOrderFence& PlanOrderFence::instance()
{
    static PlanOrderFence* fence = [] {
        Storage storage;
        storage.waitReady = [] {
            return toFuture([]() -> QCoro::Task<void> {
                SecureStorageService& service = SecureStorageService::instance();
                co_await service.ready();
                co_await service.pendingWrite();
            }());
        };
        storage.readProtected = [](const QString& name) { return SecureStorageService::instance().readProtected(name); };
        storage.writeJson
            = [](const QString& name, const Json& object) { return SecureStorageService::instance().writeJson(name, object); };
        storage.remove = [](const QString& name) {
            return toFuture([](QString name) -> QCoro::Task<void> { co_await SecureStorageService::instance().remove(name); }(name));
        };
        storage.recoveryCandidates = [](const QString& name) { return SecureStorageService::instance().recoveryCandidates(name); };
        storage.readSettledState = [](const QString& name) { return SecureStorageService::instance().readSettledState(name); };
        storage.backupProtectedValue = [](const QString& name, const QString& reason) {
            return toFuture(ProtectedValueQuarantine::quarantineValue(SecureStorageAccess::production(), name, reason));
        };
        storage.reportDiagnostic
            = [](const QString& kind, const Json& fields) { spawn(SecureStorageService::instance().reportDiagnostic(kind, fields)); };
        storage.settleOwnerMergedValue = [](const QString& name, const QString& entryId, qint64 generation) {
            return SecureStorageService::instance().settleOwnerMerged(name, entryId, generation);
        };
        storage.nowMs = [] { return Clock::instance().wallNowMs(); };
        return new PlanOrderFence(std::move(storage));
    }();
    return *fence;
}

PlanOrderFence::PlanOrderFence(Storage storage)
    : m_storage(std::move(storage))
{
}

// --- readers ---------------------------------------------------------------------------

std::optional<PlanOrderFence::FenceMap> PlanOrderFence::readRecords(const Json& value)
{
    if (!value.is_object() || static_cast<qsizetype>(value.size()) > kMaxFences)
        return std::nullopt;
    FenceMap fences;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!isFenceKey(it.key()))
            return std::nullopt;
        const auto record = recordOf(it.value());
        if (!record)
            return std::nullopt;
        fences.insert(QString::fromStdString(it.key()), *record);
    }
    return fences;
}

PlanOrderFence::ParsedDocument PlanOrderFence::parseDocument(const Json& document)
{
    ParsedDocument parsed;
    if (!document.is_object())
        return parsed;
    const auto version = documentVersion(document);
    if (!version)
        return parsed;
    const auto records = document.find("records");
    if (records != document.end())
        parsed.records = readRecords(*records);
    // A newer client's document that this version cannot read is left alone, not repaired.
    parsed.newerSchemaUnreadable = *version >= 2 && !parsed.records;
    return parsed;
}

std::optional<PlanOrderFence::ParsedBackup> PlanOrderFence::parseBackup(const QString& text)
{
    const auto decoded = parseJson(text.toUtf8());
    if (!decoded || !decoded->is_object())
        return std::nullopt;
    const auto version = documentVersion(*decoded);
    if (!version)
        return std::nullopt;
    const bool newer = *version >= 2;
    const auto records = decoded->find("records");
    const bool recordsIsObject = records != decoded->end() && records->is_object();
    if (newer && !recordsIsObject)
        return std::nullopt;
    ParsedBackup backup;
    if (!recordsIsObject)
        return backup;
    int skipped = 0;
    for (auto it = records->begin(); it != records->end(); ++it) {
        const auto record = isFenceKey(it.key()) ? recordOf(it.value()) : std::nullopt;
        if (!record) {
            ++skipped;
            continue;
        }
        backup.records.emplace_back(QString::fromStdString(it.key()), *record);
    }
    backup.complete = !(newer && skipped > 0);
    return backup;
}

QCoro::Task<PlanOrderFence::Stored> PlanOrderFence::readStored()
{
    const SecureReadResult read = co_await m_storage.readProtected(kStoredName);
    Stored stored;
    if (read.status == SecureReadStatus::absent)
        co_return stored;
    stored.status = StoredStatus::unreadable;
    if (read.status != SecureReadStatus::value || !read.value)
        co_return stored;
    const auto decoded = parseJson(read.value->toUtf8());
    if (!decoded || !decoded->is_object())
        co_return stored;
    stored.status = StoredStatus::value;
    stored.document = *decoded;
    co_return stored;
}

// --- load and save ---------------------------------------------------------------------

QCoro::Task<PlanOrderFence::FenceMap> PlanOrderFence::readDocument()
{
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const SecureReadResult read = co_await m_storage.readProtected(kStoredName);
        if (read.status == SecureReadStatus::absent)
            co_return FenceMap();
        QString reason = QStringLiteral("decrypt_failed");
        if (read.status == SecureReadStatus::value && read.value) {
            const auto decoded = parseJson(read.value->toUtf8());
            const ParsedDocument parsed = decoded ? parseDocument(*decoded) : ParsedDocument();
            if (parsed.records)
                co_return *parsed.records;
            if (parsed.newerSchemaUnreadable)
                throw PlanOrderFenceFormatError(QStringLiteral("plan order fence document of a newer schema"));
            reason = QStringLiteral("invalid_document");
        }
        // The damaged value goes aside first, so the empty map never overwrites the only copy.
        if (co_await m_storage.backupProtectedValue(kStoredName, reason)) {
            m_storage.reportDiagnostic(QStringLiteral("plan_fence_lost"), Json { { "reason", reason.toStdString() } });
            co_return FenceMap();
        }
    }
    throw PlanOrderFenceStateError(QStringLiteral("plan order fence backup failed"));
}

QCoro::Task<PlanOrderFence::FenceMap> PlanOrderFence::load()
{
    FenceMap fences = co_await readDocument();
    co_await mergeRestore(fences);
    co_return fences;
}

QCoro::Task<void> PlanOrderFence::save(FenceMap fences)
{
    if (fences.isEmpty())
        co_await m_storage.remove(kStoredName);
    else
        co_await m_storage.writeJson(kStoredName, documentOf(fences));
}

// --- merge-restore ---------------------------------------------------------------------

QCoro::Task<void> PlanOrderFence::mergeRestore(FenceMap& current)
{
    QList<RecoveryCandidate> candidates;
    SettledState settled;
    try {
        candidates = co_await m_storage.recoveryCandidates(kStoredName);
        if (candidates.isEmpty())
            co_return;
        settled = co_await m_storage.readSettledState(kStoredName);
    } catch (...) {
        log(QStringLiteral("Backup lookup failed: ") + redactedErrorText(std::current_exception()));
        co_return;
    }

    struct Parsed {
        RecoveryCandidate candidate;
        ParsedBackup backup;
        int added = 0;
    };
    std::vector<Parsed> parsed;
    for (const RecoveryCandidate& candidate : candidates) {
        if (auto backup = parseBackup(candidate.value))
            parsed.push_back(Parsed { candidate, std::move(*backup), 0 });
    }
    if (parsed.empty())
        co_return;

    const auto isSettled = [&settled](const QString& key, qint64 createdAt) {
        const auto at = settled.settledTimeOf(key);
        return at && createdAt <= *at;
    };

    struct Restorable {
        QString key;
        PlanOrderFenceRecord record;
        size_t candidate = 0;
    };
    std::vector<Restorable> restorable; // first-seen order, one per key
    for (size_t index = 0; index < parsed.size(); ++index) {
        for (const auto& [key, record] : parsed[index].backup.records) {
            if (current.contains(key) || isSettled(key, record.createdAtUnixMs))
                continue;
            auto held = std::find_if(restorable.begin(), restorable.end(), [&key](const Restorable& r) { return r.key == key; });
            if (held == restorable.end())
                restorable.push_back(Restorable { key, record, index });
            else if (record.createdAtUnixMs > held->record.createdAtUnixMs)
                *held = Restorable { key, record, index };
        }
    }
    std::stable_sort(restorable.begin(), restorable.end(),
        [](const Restorable& a, const Restorable& b) { return a.record.createdAtUnixMs > b.record.createdAtUnixMs; });
    int added = 0;
    for (const Restorable& entry : restorable) {
        if (current.size() >= kMaxFences)
            break;
        current.insert(entry.key, entry.record);
        ++parsed[entry.candidate].added;
        ++added;
    }

    if (added > 0) {
        // On a failed write the restored fences stay in the caller's map (a lookup still
        // finds them) and no candidate is consumed, so nothing is lost.
        try {
            co_await save(current);
        } catch (...) {
            log(QStringLiteral("Merge-restore write failed: ") + redactedErrorText(std::current_exception()));
            co_return;
        }
    }

    for (Parsed& entry : parsed) {
        if (!entry.backup.complete)
            continue;
        const bool safe = std::all_of(entry.backup.records.begin(), entry.backup.records.end(),
            [&](const auto& item) { return current.contains(item.first) || isSettled(item.first, item.second.createdAtUnixMs); });
        if (!safe)
            continue;
        try {
            if (!co_await entry.candidate.accept())
                continue;
        } catch (...) {
            log(QStringLiteral("Merge-restore consume failed: ") + redactedErrorText(std::current_exception()));
            continue;
        }
        m_storage.reportDiagnostic(QStringLiteral("plan_fence_merged"), Json { { "merged", entry.added } });
    }
}

// --- background merge ------------------------------------------------------------------

void PlanOrderFence::mergeRestoreInBackground()
{
    spawn(backgroundMergeRestore(), QStringLiteral("plan order fence background merge-restore"));
}

Future<void> PlanOrderFence::backgroundMergeRestore()
{
    return toFuture(backgroundMergeRestoreTask());
}

QCoro::Task<void> PlanOrderFence::backgroundMergeRestoreTask()
{
    try {
        co_await m_storage.waitReady();
        // Kept in this frame: a closure made inside the co_await expression would not be.
        std::function<QCoro::Task<void>()> merge = [this]() -> QCoro::Task<void> {
            const Stored stored = co_await readStored();
            // An unreadable value is left to the next operation's load, which keeps it aside.
            if (stored.status == StoredStatus::unreadable)
                co_return;
            FenceMap fences;
            if (stored.status == StoredStatus::value) {
                const ParsedDocument parsed = parseDocument(stored.document);
                if (!parsed.records)
                    co_return;
                fences = *parsed.records;
            }
            co_await mergeRestore(fences);
        };
        co_await runSerial<void>(merge);
    } catch (...) {
        log(QStringLiteral("Background merge-restore skipped: ") + redactedErrorText(std::current_exception()));
    }
}

// --- operations ------------------------------------------------------------------------

namespace {

QString checkedScope(const QString& value, const QString& name)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 512 || !hasNoControlCharacters(trimmed))
        throw ArgumentError(name, QStringLiteral("invalid ") + name);
    return trimmed;
}

} // namespace

QString PlanOrderFence::scopeKey(const Scope& scope)
{
    const QString airport = checkedScope(scope.airportScope, QStringLiteral("airport scope"));
    const QString account = checkedScope(scope.accountScope, QStringLiteral("account scope")).toLower();
    if (scope.planId <= 0)
        throw ArgumentError(QStringLiteral("planId"), QStringLiteral("invalid planId"));
    const Json key = Json::array({ airport.toStdString(), account.toStdString(), scope.planId });
    return QString::fromLatin1(Crypto::sha256(compactJson(key)).toHex());
}

// Each operation's body runs as a member coroutine; the serial section gets a plain lambda
// that starts it (a coroutine lambda capturing this, held in a std::function, is not safe).
QCoro::Task<std::optional<PlanOrderFenceRecord>> PlanOrderFence::lookup(Scope scope)
{
    const QString key = scopeKey(scope);
    std::function<QCoro::Task<std::optional<PlanOrderFenceRecord>>()> op = [this, key] { return lookupLocked(key); };
    co_return co_await runSerial<std::optional<PlanOrderFenceRecord>>(op);
}

QCoro::Task<std::optional<PlanOrderFenceRecord>> PlanOrderFence::lookupLocked(QString key)
{
    const FenceMap fences = co_await load();
    const auto it = fences.constFind(key);
    co_return it == fences.constEnd() ? std::nullopt : std::optional<PlanOrderFenceRecord>(it.value());
}

QCoro::Task<PlanOrderFenceRecord> PlanOrderFence::recordOrderId(Scope scope, QString attemptId, QString orderId)
{
    const QString key = scopeKey(scope);
    const QString order = orderId.trimmed();
    if (order.isEmpty() || order.size() > 512 || !hasNoControlCharacters(order))
        throw ArgumentError(QStringLiteral("order id"), QStringLiteral("invalid order id"));
    std::function<QCoro::Task<PlanOrderFenceRecord>()> op = [this, key, attemptId, order] { return recordLocked(key, attemptId, order); };
    co_return co_await runSerial<PlanOrderFenceRecord>(op);
}

QCoro::Task<PlanOrderFenceRecord> PlanOrderFence::recordLocked(QString key, QString attemptId, QString orderId)
{
    FenceMap fences = co_await load();
    const auto it = fences.constFind(key);
    if (it == fences.constEnd() || it.value().attemptId != attemptId)
        throw PlanOrderFenceMismatch();
    PlanOrderFenceRecord updated = it.value();
    updated.orderId = orderId;
    fences.insert(key, updated);
    co_await save(fences);
    co_return updated;
}

QCoro::Task<bool> PlanOrderFence::clear(Scope scope, QString attemptId)
{
    const QString key = scopeKey(scope);
    std::function<QCoro::Task<bool>()> op = [this, key, attemptId] { return clearLocked(key, attemptId); };
    co_return co_await runSerial<bool>(op);
}

QCoro::Task<bool> PlanOrderFence::clearLocked(QString key, QString attemptId)
{
    FenceMap fences = co_await load();
    const auto it = fences.constFind(key);
    if (it == fences.constEnd())
        co_return false;
    if (it.value().attemptId != attemptId)
        throw PlanOrderFenceMismatch();
    const qint64 generation = std::max(m_storage.nowMs(), it.value().createdAtUnixMs);
    // Settled first: a merge-restore must never bring the cleared fence back.
    const Future<bool> settled = m_storage.settleOwnerMergedValue(kStoredName, key, generation);
    co_await settled;
    fences.remove(key);
    co_await save(fences);
    co_return true;
}

QCoro::Task<PlanOrderFenceRecord> PlanOrderFence::arm(QString key, PlanOrderFenceRecord record)
{
    std::function<QCoro::Task<PlanOrderFenceRecord>()> op = [this, key, record] { return armLocked(key, record); };
    co_return co_await runSerial<PlanOrderFenceRecord>(op);
}

QCoro::Task<PlanOrderFenceRecord> PlanOrderFence::armLocked(QString key, PlanOrderFenceRecord record)
{
    FenceMap fences = co_await load();
    const auto it = fences.constFind(key);
    if (it != fences.constEnd())
        throw PlanOrderFenceConflict(it.value());
    if (fences.size() >= kMaxFences)
        throw PlanOrderFenceStateError(QStringLiteral("too many unresolved plan order submissions"));
    fences.insert(key, record);
    co_await save(fences);
    co_return record;
}
