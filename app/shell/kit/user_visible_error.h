#pragma once

// What screens show for a failed operation: a short Chinese classification of the error, a
// trace identifier support can look up, and a multi-line diagnostic summary. Presenting an
// error also writes one error-journal line and reports it through the reporter.
//
// Threads: main thread. Never throws.

#include "app/transport/encrypted_http_errors.h"

#include <QString>
#include <QUrl>

class AppLocalizations;

#include <exception>
#include <optional>

struct UserVisibleError {
    QString message;
    QString traceId;
    QString details;
};

UserVisibleError presentUserVisibleError(const std::exception_ptr& error, const QString& scenario, bool prefix = false);
// A plain text handed over as the error (its type reads "String").
UserVisibleError presentUserVisibleError(const QString& errorText, const QString& scenario, bool prefix = false);

// The message unchanged when it holds a trace-id line; otherwise the message, a line break,
// the label, ": " and the trace identifier of presenting the message itself ("ui-snackbar").
QString ensureTraceIdLine(const QString& message, const QString& label);

// The encrypted path's own wording of a refusal in the user's language, around the service's
// message where it has one; message for a problem the service stated itself.
QString encryptedHttpProblemText(EncryptedHttpProblem problem, const QString& message, const QString& serviceMessage);
// The same in the language of t.
QString encryptedHttpProblemText(
    const AppLocalizations& t, EncryptedHttpProblem problem, const QString& message, const QString& serviceMessage);

// The identifier of the first trace-id line of a message; nothing without one.
std::optional<QString> traceIdInMessage(const QString& message);

// The first n code points of text, without an ellipsis.
QString truncateRunes(const QString& text, int n);

bool isControlCodeUnit(char16_t unit);
// An update download link that may be opened: https, host on the allowed list, no user
// information, port 443 if written, no surrounding blanks or control characters.
std::optional<QUrl> parseDownloadUri(const QString& text);
