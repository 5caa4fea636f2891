#pragma once

// The general redaction of texts bound for logs, telemetry and error descriptions: URLs,
// bearer tokens, secret-looking parameters and pairs, e-mail and IPv4 addresses and user
// names in home paths, in that order.
//
// Threads: pure; any thread.

#include <QRegularExpression>
#include <QString>
#include <QVariant>

#include <exception>
#include <functional>

QString redactSensitive(const QString& text);
QString redactSensitive(const QVariant& value);
// An error's text form, redacted.
QString redactedErrorText(const std::exception_ptr& error);

// Replaces every non-overlapping match, left to right, by what replacement makes of it.
// The system's patterns are written for JavaScript; callers build them with jsSpace below.
QString replaceAllMatches(
    const QString& text, const QRegularExpression& pattern, const std::function<QString(const QRegularExpressionMatch&)>& replacement);

// A pattern written for JavaScript with \s and \S spelled out as JavaScript means them
// (PCRE2's \s alone misses the Unicode spaces). \S inside a class is not used by our patterns.
QString jsPattern(const QString& pattern);

// The members of JavaScript's \s, for use inside a character class.
inline constexpr char kJsSpaceClassMembers[] = R"(\s\x{00A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF})";
