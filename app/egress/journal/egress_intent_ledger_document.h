#pragma once

// The intent file's whole content: {"schema_version":1,"entries":[...]}, at most 32 intents
// with distinct operation ids, at most 65,536 bytes of compact UTF-8. Used by the journal worker.

#include "app/egress/journal/egress_intent.h"

#include <QByteArray>
#include <QList>

// Throws EgressJournalFormatError for malformed UTF-8 or JSON and every refused document.
QList<EgressIntent> parseIntentLedgerDocument(const QByteArray& bytes);
// Throws EgressJournalStateError "egress intent ledger exceeds size limit" above 65,536 bytes.
QByteArray encodeIntentLedgerDocument(const QList<EgressIntent>& intents);
