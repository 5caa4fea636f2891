// One classification of network failures, by the error's type: the failover's retry and
// name-lookup predicates and the connector's choice of log line read it alike, and no message
// text decides.

#include "app/api/api_errors.h"
#include "app/transport/api_transport_errors.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/middleware_failover.h"
#include "app/transport/network_failure.h"
#include "app/transport/peer_closed_error.h"
#include "app/transport/socket_connector.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_maybe_sent_exception.h"
#include "app/transport/tether_network_exception.h"
#include "app/transport/tls_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct FailureCase {
    const char* name;
    std::exception_ptr error;
    NetworkFailure kind;
};

const SocketError kRefused(QStringLiteral("Connection refused"), 111, QStringLiteral("10.0.0.1"), 443);
const SocketError kNotFound = SocketError::hostNotFound(QStringLiteral("Host not found"), QStringLiteral("api.example.test"), 443);

template <typename E> std::exception_ptr error(E e)
{
    return std::make_exception_ptr(std::move(e));
}

class NetworkFailureOf : public ::testing::TestWithParam<FailureCase> { };

TEST_P(NetworkFailureOf, DecidesTheFailoverAndTheConnectorAlike)
{
    const FailureCase& c = GetParam();
    EXPECT_EQ(networkFailureOf(c.error), c.kind);
    const bool network = c.kind != NetworkFailure::none;
    EXPECT_EQ(MiddlewareFailover::isRetryableTransportError(c.error), network);
    EXPECT_EQ(SocketConnector::isTlsOrConnectFailure(c.error), network);
    EXPECT_EQ(MiddlewareFailover::isHostLookupFailure(c.error), c.kind == NetworkFailure::hostLookup);
}

INSTANTIATE_TEST_SUITE_P(Errors, NetworkFailureOf,
    ::testing::Values(FailureCase { "time_out", error(TimeoutError()), NetworkFailure::timeout },
        FailureCase { "socket", error(kRefused), NetworkFailure::socket },
        FailureCase { "host_not_found", error(kNotFound), NetworkFailure::hostLookup },
        FailureCase { "connect_refused",
            error(TetherNetworkException(QStringLiteral("https://a"), QStringLiteral("CONNECT"), kRefused, false)),
            NetworkFailure::socket },
        FailureCase { "connect_host_not_found",
            error(TetherNetworkException(QStringLiteral("https://a"), QStringLiteral("CONNECT"), kNotFound, false)),
            NetworkFailure::hostLookup },
        FailureCase { "tls", error(TlsError(QStringLiteral("TLS certificate rejected: expired"))), NetworkFailure::tls },
        FailureCase { "core_transport_unavailable", error(ApiTransportUnavailableException()), NetworkFailure::socket },
        FailureCase { "peer_closed",
            error(PeerClosedError(
                QStringLiteral("HTTP response framing: socket closed before delimiter"), PeerClosedError::Awaiting::delimiter, 0)),
            NetworkFailure::none },
        FailureCase { "maybe_sent", error(TetherMaybeSentException()), NetworkFailure::none },
        FailureCase { "scope_change", error(RequestScopeChanged()), NetworkFailure::none },
        FailureCase { "refused_reply", error(EncryptedHttpException(QStringLiteral("x"), 500)), NetworkFailure::none },
        // Texts that once decided, on errors of no network type.
        FailureCase { "text_timed_out", error(std::runtime_error("read timed out")), NetworkFailure::none },
        FailureCase { "text_handshake_eof", error(std::runtime_error("TLS handshake EOF")), NetworkFailure::none },
        FailureCase { "text_peer_closed", error(std::runtime_error("peer closed the stream")), NetworkFailure::none },
        FailureCase { "text_failed_host_lookup", error(AppError(QStringLiteral("x"), QStringLiteral("Failed host lookup: 'a'"))),
            NetworkFailure::none },
        FailureCase { "text_certificate_verify_failed", error(AppError(QStringLiteral("x"), QStringLiteral("certificate_verify_failed"))),
            NetworkFailure::none },
        FailureCase { "text_core_connect_marker", error(std::runtime_error("zyncore: connect failed to 10.0.0.1")), NetworkFailure::none },
        FailureCase { "no_error", std::exception_ptr(), NetworkFailure::none }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
