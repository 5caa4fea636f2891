#pragma once

// What presenting an error needs from its neighbours: how to read an error's kind, code
// and message; the backend origins and middleware nodes (to label hosts); the last
// middleware failure; redaction; the error journal; new trace identifiers; the hosts an
// update link may point at. The default one tells the transport's and the API's error types
// apart by type (network faults, reply statuses and codes included), redacts and journals
// through the log.
//
// Threads: main thread.

#include "app/runtime/clock.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>

enum class UserVisibleErrorKind {
    generic,
    encryptedHttp, // the encrypted transport's error: message and numeric code
    api, // the API facade's error: numeric code and message
    replyCode, // the two errors for reply codes 3001 and 3002, each with a message
    recaptcha, // the registration's reCAPTCHA failure, with a message
    requestUncertain, // a request whose outcome cannot be known
    timeout, // a wait that ran out
};

// How a request failed on its way to the service, as the transport's error types say it.
enum class UserVisibleNetworkFault {
    none,
    certificate, // the peer's certificate was refused
    tlsHandshake, // the TLS handshake failed or was cut short
    connectionReset, // the peer reset the connection
    timeout, // a wait ran out
    hostLookup, // the name lookup failed
};

struct UserVisibleErrorFacts {
    UserVisibleErrorKind kind = UserVisibleErrorKind::generic;
    // The kind's own message, or for a generic error its text form.
    QString message;
    std::optional<int> code;
    // The HTTP status of a reply the service refused outright.
    std::optional<int> httpStatus;
    UserVisibleNetworkFault network = UserVisibleNetworkFault::none;
    // The address of the request a network failure ended, when the error names it.
    QString requestUrl;
    // The message is text from outside that carries no type of its own (the service's message,
    // a text handed over as the error, a library's exception): only then does its wording
    // count in the classification.
    bool peerText = false;
    // The run-time type's name.
    QString typeName;
};

struct MiddlewareFailureRecord {
    int entryCount = 0;
    int attemptedCount = 0;
    int dnsFailureCount = 0;
    // On the monotonic clock.
    Duration recordedAt { 0 };
};

class UserVisibleErrorEnvironment {
public:
    virtual ~UserVisibleErrorEnvironment() = default;

    virtual UserVisibleErrorFacts describe(const std::exception_ptr& error) const;
    // The built-in legacy origin first, then the fallback origins.
    virtual QStringList backendOrigins() const { return {}; }
    virtual QStringList middlewareNodeUrls() const { return {}; }
    virtual std::optional<MiddlewareFailureRecord> lastMiddlewareFailure() const { return std::nullopt; }
    virtual QString redactSensitive(const QString& text) const;
    // The error journal (its failures are its own).
    virtual void journalAppend(const QString& category, const QString& line);
    virtual QString labelledTraceId(const QString& label) const;
    // The hosts of this platform (downloadHostsForPlatform).
    virtual QStringList allowedDownloadHosts() const;

    static UserVisibleErrorEnvironment& instance();
    static void setInstance(UserVisibleErrorEnvironment* environment);
};

// The hosts an update link may point at, by the lower-cased platform name: the service's
// download host; on "android" also the Android store's web host, on "ios" and "macos" the
// Apple store's.
QStringList downloadHostsForPlatform(const QString& platform);

// Set once at start-up: forwards (trace id, scenario, type, detail) to the telemetry service.
using UserVisibleErrorReporter
    = std::function<void(const QString& traceId, const QString& scenario, const QString& type, const QString& detail)>;
void setUserVisibleErrorReporter(UserVisibleErrorReporter reporter);
const UserVisibleErrorReporter& userVisibleErrorReporter();
