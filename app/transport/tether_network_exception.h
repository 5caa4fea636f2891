/*
 * Builds one error out of a failed connection attempt and its request: textFor formats the message
 * once, at construction, and a UTF-8 copy stays in the object for what().
 */
#pragma once

#include "app/transport/socket_error.h"

// A socket failure while connecting for a request, with the request it belonged to.
class TetherNetworkException : public AppError {
public:
    // The base class is built first, so textFor reads the arguments before they are moved into the
    // members.
    TetherNetworkException(QString uri, QString method, SocketError cause, bool transient)
        : AppError(QStringLiteral("tether_network"), textFor(uri, method, cause, transient))
        , m_uri(std::move(uri))
        , m_method(std::move(method))
        , m_cause(std::move(cause))
        , m_transient(transient)
        , m_text(message().toStdString())
    {
    }

    const QString& uri() const { return m_uri; }
    const QString& method() const { return m_method; }
    const SocketError& cause() const { return m_cause; }
    bool transient() const { return m_transient; }
    const char* what() const noexcept override { return m_text.c_str(); }

    static QString textFor(const QString& uri, const QString& method, const SocketError& cause, bool transient)
    {
        // A cause without an OS code prints errno=null, which keeps it apart from a real code 0.
        const QString code = cause.osCode() ? QString::number(*cause.osCode()) : QStringLiteral("null");
        return QStringLiteral("TetherNetworkException(%1 %2, errno=%3, transient=%4): %5")
            .arg(method, uri, code, transient ? QStringLiteral("true") : QStringLiteral("false"), cause.message());
    }

private:
    QString m_uri;
    QString m_method;
    SocketError m_cause;
    bool m_transient;
    // Owns the bytes what() points to, so that pointer lasts as long as the exception.
    std::string m_text;
};
