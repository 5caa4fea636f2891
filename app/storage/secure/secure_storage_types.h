#pragma once

// Small value types of secure storage's operations.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The result of opening a stored protected value.
struct DecryptOutcome {
    std::optional<QString> value;
    // Opened: "primary", "v2", "v1" or the rescuing candidate's class. Not opened:
    // "not_ready", "exception", "v2_key_unavailable", "none", "memo" or "unrecognized".
    QString reason;
    QStringList tried; // slot labels the rescue tried

    // The store had no key yet or an error occurred: the value may open later.
    bool isTransient() const { return !value && (reason == QLatin1String("not_ready") || reason == QLatin1String("exception")); }
};

enum class SecureReadStatus { absent, unreadable, value };

// A read that tells a missing value from one that is present but cannot be used.
struct SecureReadResult {
    SecureReadStatus status = SecureReadStatus::absent;
    std::optional<QString> value; // only with status value
};

// A quarantined raw that some key opened.
struct RestoredValue {
    QString plain;
    QString via; // the key slot class, or "v2" / "v1"
};

// The result of keeping a stored value aside: record written, the stored value changed
// meanwhile (nothing written), or failure.
enum class BackupWrite { written, changed, failed };
QString backupWriteText(BackupWrite value); // "_BackupWrite.written" ...

enum class NoIdProofOutcome { superseded, notApplicable, taken };

// A quarantined raw of an owner-merged value that opens, and how to take it out of the
// record once the owner merged it.
struct RecoveryCandidate {
    QString value;
    std::function<Future<bool>()> accept;
};

// The "settled" bookkeeping of an owner-merged value's quarantine record.
struct SettledState {
    QHash<QString, qint64> settled; // entry tag -> settled time (positive seconds)
    std::function<QStringList(const QString& entryId)> tagsFor; // the entry tags of an id under every held key
    std::optional<qint64> settledLost;
    int unsettledCount = 0;

    // The largest settled time under the tags of entryId; none when none is settled.
    std::optional<qint64> settledTimeOf(const QString& entryId) const;
};

// A read of an identity slot that found the slot changed under it: the caller reads again.
struct IdentitySlotChanged { };
