#pragma once

// Qt's network errors as the transport's typed errors. Qt reports its own enums; the rules
// that decide about a failure (retry, transient, what the user reads) speak the operating
// system's error numbers and the transport's error types, so every Qt failure is translated
// here, at the one place that reads Qt's wording.

#include "app/transport/socket_error.h"

#include <QAbstractSocket>
#include <QNetworkReply>

#include <exception>
#include <optional>

// The OS error number behind a socket error; nothing when Qt's report names none. A
// NetworkError says which failure it was only in its text, so that text is read here.
std::optional<int> osCodeOfSocketError(QAbstractSocket::SocketError error, const QString& text);

// A failed name lookup as SocketError::hostNotFound, every other error with its OS number.
SocketError socketErrorOf(QAbstractSocket::SocketError error, const QString& text, const QString& address = {}, int port = 0);

// A failed reply without an HTTP status: TlsError (certificate when the reply reported refused
// certificates), TimeoutError, a host-lookup SocketError or a SocketError with its OS number.
std::exception_ptr networkReplyFailure(QNetworkReply::NetworkError error, const QString& text, bool certificateRefused = false);

// Whether a reply's error stands for an answered HTTP status (Qt reports 4xx/5xx answers as
// errors too): such a reply still carries the server's answer, unlike a transport failure.
bool isHttpStatusError(QNetworkReply::NetworkError error);
