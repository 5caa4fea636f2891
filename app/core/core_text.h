#pragma once

// The text conventions at the core boundary. Arguments go in as fresh NUL-terminated
// UTF-8 buffers the application owns and frees after the call (a QByteArray is exactly
// that). Texts the core returns belong to the core: each non-null one is decoded as strict
// UTF-8 and handed back to zyn_frs exactly once, also when decoding fails.
//
// Threads: reentrant; workers use these with the zyn_frs of their own handle.

#include "app/runtime/json.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

using CoreFreeFn = void (*)(char*);

// The UTF-8 argument buffer for text.
inline QByteArray coreArgument(const QString& text)
{
    return text.toUtf8();
}

// Decodes a core-owned text and releases it. None for a null pointer (nothing is released).
// Throws CoreFormatError for malformed UTF-8, after the text was released.
std::optional<QString> takeCoreText(char* text, CoreFreeFn release);

// Strict UTF-8 decoding; none when bytes are not valid UTF-8.
std::optional<QString> decodeStrictUtf8(const QByteArray& bytes);

// The one JSON-reply decoder: the object, or none for a null pointer, a reply that is not
// an object, or one that does not decode (then logged as "[ZynCore] <label> parse error:
// <error>"). The text is released in every case but the null pointer.
std::optional<Json> decodeCoreJsonReply(
    char* text, CoreFreeFn release, const QString& label, const std::function<void(const QString&)>& log);
