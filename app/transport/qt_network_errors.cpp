#include "app/transport/qt_network_errors.h"

#include "app/runtime/app_error.h"
#include "app/transport/tls_error.h"

#include <cerrno>

std::optional<int> osCodeOfSocketError(QAbstractSocket::SocketError error, const QString& text)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    // Qt reports a connection reset by the peer as a remote close.
    case QAbstractSocket::RemoteHostClosedError:
        return ECONNRESET;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return EADDRNOTAVAIL;
    case QAbstractSocket::SocketTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    case QAbstractSocket::NetworkError: {
        const QString lower = text.toLower();
        if (lower.contains(QLatin1String("network unreachable")) || lower.contains(QLatin1String("network is unreachable")))
            return ENETUNREACH;
        if (lower.contains(QLatin1String("host unreachable")) || lower.contains(QLatin1String("host is unreachable"))
            || lower.contains(QLatin1String("no route to host")))
            return EHOSTUNREACH;
        if (lower.contains(QLatin1String("network is down")))
            return ENETDOWN;
        if (lower.contains(QLatin1String("host is down")))
            return EHOSTDOWN;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

SocketError socketErrorOf(QAbstractSocket::SocketError error, const QString& text, const QString& address, int port)
{
    if (error == QAbstractSocket::HostNotFoundError)
        return SocketError::hostNotFound(text, address, port);
    return SocketError(text, osCodeOfSocketError(error, text), address, port);
}

std::exception_ptr networkReplyFailure(QNetworkReply::NetworkError error, const QString& text, bool certificateRefused)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
        return std::make_exception_ptr(TlsError(text, certificateRefused ? TlsError::Cause::certificate : TlsError::Cause::handshake));
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return std::make_exception_ptr(TimeoutError(text));
    case QNetworkReply::HostNotFoundError:
        return std::make_exception_ptr(SocketError::hostNotFound(text));
    case QNetworkReply::ConnectionRefusedError:
        return std::make_exception_ptr(SocketError(text, ECONNREFUSED));
    case QNetworkReply::RemoteHostClosedError:
        return std::make_exception_ptr(SocketError(text, ECONNRESET));
    case QNetworkReply::TemporaryNetworkFailureError:
        return std::make_exception_ptr(SocketError(text, ENETDOWN));
    default:
        return std::make_exception_ptr(SocketError(text));
    }
}

bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    return (error >= 200 && error < 300) || (error >= 400 && error < 500);
}
