#pragma once

// The names secure storage seals, and the groups of them that change how the store
// behaves. A name is stored under "secure_" + name; every name not listed here is plain.

#include <QString>
#include <QStringList>

namespace ProtectedNames {

// The 41 sealed names in their fixed order (the encryption migration walks them so).
const QStringList& all();
bool isProtected(const QString& name);

// Caches a locked store may skip: reads answer none, writes and deletes are dropped, and
// they are never backed up before an overwrite.
bool isDroppableCache(const QString& name);
// The five identity journals, in their fixed order.
const QStringList& identitySlots();
bool isIdentitySlot(const QString& name);
// Names whose quarantine record keeps earlier unreadable values besides the first.
bool keepsHistory(const QString& name);
// Values whose owners merge and settle their quarantined copies themselves.
bool isOwnerMerged(const QString& name);
// Names whose wrongly typed stored value fails a read instead of reading as none.
bool mustStayReadable(const QString& name);
// Keys of encrypted logs: replacing an unreadable one is reported.
bool isJournalKey(const QString& name);
// Names whose quarantined copy is written back on its own once some key opens it.
bool isRestorable(const QString& name);

// "secure_" + name.
QString preferenceKey(const QString& name);

} // namespace ProtectedNames
