#pragma once

// The scoped record format of the identity journals in secure storage, in which the records of
// several tenant and device pairs live side by side ({"storage_version": 2, "entries":
// {scope key: record}}), its decoding, the guarded read-modify-write every writer of those
// slots uses and the compare-and-commit step below it. The scope keys and the repair and merge
// rules of older or damaged copies are secure storage's own (IdentityJournalRules).
//
// Main thread. All writes of scoped slots run one after another (the identity write chain);
// secure storage's write queue makes each compare and write one step.

#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

class SecureStorageAccess;

namespace ScopedIdentityStorage {

inline constexpr char pendingOperationSlot[] = "security_client_identity_pending_operation";
inline constexpr char keyBundleSlot[] = "security_client_identity_key_bundle";
inline constexpr char authOperationsSlot[] = "security_client_identity_auth_operations";
inline constexpr char desktopQrLoginSlot[] = "security_desktop_qr_login_operation";
inline constexpr char mutationOperationsSlot[] = "security_client_mutation_operations";

// Throws ArgumentError("invalid identity storage slot") for a name that is not an identity slot.
void requireIdentitySlot(const QString& name);

// scope key -> record. Throws ApiStateError ("scoped identity storage malformed", "unknown
// identity storage version").
Json decode(const std::optional<Json>& stored, const QString& slot);
// Throws ApiStateError("scoped identity write mismatch") when the record names another scope.
void checkWrite(const QString& slot, const QString& tenant, const QString& device, const std::optional<Json>& record);

using Update = std::function<std::optional<Json>(const std::optional<Json>& record)>;
// Reads the slot, applies update to the scope's record and commits compare-and-set; starts
// over from a fresh read after a conflict, four attempts in all ("identity storage changed
// during write").
QCoro::Task<void> write(QString slot, QString tenant, QString device, Update update, SecureStorageAccess& storage);
// The scope's record, or none. ApiStateError "scoped identity entry mismatch" /
// "scoped identity entry malformed".
QCoro::Task<std::optional<Json>> readEntry(QString slot, QString tenant, QString device, SecureStorageAccess& storage);

// true committed, false another writer changed the slot since expected was read.
QCoro::Task<bool> commitIdentitySlot(
    QString slot, std::optional<Json> value, bool compare, std::optional<Json> expected, SecureStorageAccess& storage);

} // namespace ScopedIdentityStorage
