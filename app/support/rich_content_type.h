#pragma once

// Guesses whether a notice body is plain text, Markdown or HTML: the service does not say.
// Guesses are remembered per text in one process-wide cache of at most 100 entries; when it
// is full the older half goes first.
//
// Threads: main thread (the cache is not locked).

#include <QString>

enum class RichContentType { plainText, markdown, html };

// "RichContentType." followed by the value's name.
QString richContentTypeName(RichContentType type);

RichContentType detectRichContentType(const QString& text);

namespace RichContentTypeCache {
inline constexpr int kLimit = 100;
int size();
bool contains(const QString& text);
void clear();
} // namespace RichContentTypeCache
