#pragma once

// What kind of network failure an error is, read from its type alone: a time-out, a socket
// failure (the own client's TetherNetworkException included), a failed name lookup (a socket
// failure too), a refused TLS handshake or certificate, or none of them. The middleware
// failover retries on any of them and the socket connector chooses its log line by the same
// answer, so the two never disagree about one error.

#include <exception>

enum class NetworkFailure { none, timeout, socket, hostLookup, tls };

NetworkFailure networkFailureOf(const std::exception_ptr& error);
