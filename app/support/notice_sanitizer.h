#pragma once

// Cleans a notice's title and body before anything else sees them: scripts, embedded and form
// elements and event handlers go, links keep only safe targets (http, https, mailto or
// relative) and images only https sources on the operator's own hosts. Targets are judged
// after their character references are decoded, as a renderer would read them.
//
// This is a text filter, not a parser: what finally reaches a renderer is rebuilt from an
// allow-list (RichContentAllowList) and checked once more inside the rendered document.
//
// Pure functions; any thread.

#include <QString>
#include <QStringList>

#include <optional>

namespace NoticeSanitizer {

// The operator's image hosts: four domain suffixes (".x") and the same domains bare.
const QStringList& allowedImageHosts();

QString sanitizeNoticeText(const QString& text);

// The lower-case scheme of a URL text once control characters and leading blanks are gone.
std::optional<QString> linkScheme(const QString& url);
// No scheme (relative, fragment) or http, https, mailto; character references decoded first.
bool isSafeLinkTarget(const QString& url);
// An https URL whose host is one of allowedImageHosts(); character references decoded first.
bool isAllowedImageUrl(const QString& url);

// Decodes HTML character references (named ones of the common set, decimal and hex).
QString decodeCharacterReferences(const QString& text);

} // namespace NoticeSanitizer
