#pragma once

// The one-time lift of older releases' stored values into sealed "ENCv3:" entries: plain
// copies of three protected names kept outside the "secure_" namespace are moved in, and
// every protected value held as "ENCv2:", "ENC:" or plain text is sealed in place under the
// current key. The flag "secure_encrypted_migration_v8" records that it is done; it is
// written only when every value was sealed or counted unrecoverable, so a failure to seal
// is retried at the next start instead of leaving the value in the clear for good.
//
// Threads: main thread only; runs inside a readiness wait.

#include <qcoro/qcorotask.h>

class SecureStoreCore;
class StorageQuarantine;

class EncryptionMigration {
public:
    static constexpr char kFlagKey[] = "secure_encrypted_migration_v8";

    EncryptionMigration(SecureStoreCore& core, StorageQuarantine& quarantine);

    // Fails only when the flag cannot be written.
    QCoro::Task<void> run();
    bool ranThisProcess() const { return m_ran; }

private:
    SecureStoreCore& m_core;
    StorageQuarantine& m_quarantine;
    bool m_ran = false;
};
