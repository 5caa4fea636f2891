#pragma once

// Which addresses the shell opens outside the application (help, terms, privacy, payment
// pages): https only, and never a loopback, private, link-local or unique-local host, nor a
// "localhost" name, so a configured link cannot point a browser into the user's own network.

#include <QString>
#include <QUrl>

namespace ExternalUrlPolicy {
enum class Verdict { allowed, notParsed, notHttps, localHost };

Verdict check(const QString& text);
inline bool allows(const QString& text)
{
    return check(text) == Verdict::allowed;
}
// The host test alone (lower-cased comparison; IPv6 brackets accepted).
bool isLocalHost(const QString& host);
} // namespace ExternalUrlPolicy
