#pragma once

// Keeps a protected state value that cannot be used aside in its quarantine record, so a
// later run with the right key can still restore it.
//
// Threads: main thread.

#include <qcoro/qcorotask.h>

#include <QString>

class SecureStorageAccess;

namespace ProtectedValueQuarantine {

// True when the stored raw of name now sits in its quarantine record; false when nothing is
// stored or the record was not written. Throws ArgumentError("key", "not a protected state
// value") for a name that is not protected, or is a droppable cache or an identity slot.
QCoro::Task<bool> quarantineValue(SecureStorageAccess& storage, QString name, QString reason);

} // namespace ProtectedValueQuarantine
