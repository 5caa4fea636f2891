#pragma once

// The members of a preferences file in one pass over its bytes. The JSON parser reads a text
// byte by byte, about a second for the tens of megabytes of a sealed node snapshot; here a text
// without escapes goes straight from the bytes into its QString, and everything else (keys
// and texts with escapes, numbers, lists, any other value) is handed to the parser, which
// checks and builds it. Nesting is bounded as the parser bounds it. A long ASCII text without
// escapes can be handed on as its bytes, which are its characters one for one.
//
// Threads: a pure function.

#include "app/runtime/json.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <variant>

struct PreferencesFileMember {
    QString key;
    // A text, any other JSON value, or a text of ASCII characters only as its bytes.
    std::variant<QString, Json, QByteArray> value;
};

// The members of bytes in file order when they are one JSON object (a key given twice keeps
// its first place and its last value, as the parser's objects do); none when they are not, or
// when this reader cannot tell and the parser has to decide. A text value of at least
// asciiBytesFrom characters, all ASCII and none escaped, comes as its bytes (never when
// asciiBytesFrom is negative).
std::optional<QList<PreferencesFileMember>> readPreferencesFileMembers(const QByteArray& bytes, qsizetype asciiBytesFrom = -1);
