// One classification of network failures, by the error's type: the failover's retry and
// name-lookup predicates and the connector's choice of log line read it alike, and no message
// text decides.

#include "app/api/api_errors.h"
#include "app/transport/api_transport_errors.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/middleware_failover.h"
#include "app/transport/network_failure.h"
#include "app/transport/peer_closed_error.h"
#include "app/transport/qt_network_errors.h"
#include "app/transport/socket_connector.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_maybe_sent_exception.h"
#include "app/transport/tether_network_exception.h"
#include "app/transport/tls_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// A row of the classification table. The exception is held type-erased, so unrelated error classes
// share one table, and a null pointer stands for no error at all. `name` becomes the test's
// suffix, so it must be unique and keep to letters, digits and underscores.
struct FailureCase {
    const char* name;
    std::exception_ptr error;
    NetworkFailure kind;
};

// These two are used bare and again as the cause inside a TetherNetworkException, so the table
// shows that a wrapped failure is classified by its cause: refused stays `socket`, not found stays
// `hostLookup`.
const SocketError kRefused(QStringLiteral("Connection refused"), 111, QStringLiteral("10.0.0.1"), 443);
const SocketError kNotFound = SocketError::hostNotFound(QStringLiteral("Host not found"), QStringLiteral("api.example.test"), 443);

// Pass the concrete type: make_exception_ptr stores a copy of the static type E, so an argument
// seen through a base reference would lose its derived type, and the type is what the
// classification reads.
template <typename E> std::exception_ptr error(E e)
{
    return std::make_exception_ptr(std::move(e));
}

class NetworkFailureOf : public ::testing::TestWithParam<FailureCase> { };

TEST_P(NetworkFailureOf, DecidesTheFailoverAndTheConnectorAlike)
{
    const FailureCase& c = GetParam();
    EXPECT_EQ(networkFailureOf(c.error), c.kind);
    // Any kind but `none` must satisfy both predicates; name lookup is the narrower one. The
    // refused row expects true, true, false, and the host-not-found row true, true, true.
    const bool network = c.kind != NetworkFailure::none;
    EXPECT_EQ(MiddlewareFailover::isRetryableTransportError(c.error), network);
    EXPECT_EQ(SocketConnector::isTlsOrConnectFailure(c.error), network);
    EXPECT_EQ(MiddlewareFailover::isHostLookupFailure(c.error), c.kind == NetworkFailure::hostLookup);
}

// Rows run from typed network failures, through typed errors that must not count as one, to plain
// texts that must not count either. A reply with status 500 and a closed peer both give `none`.
// The last row passes a null exception_ptr, which has to be handled without rethrowing it, since
// rethrowing null is undefined.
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

// Qt's reports become the transport's types and OS numbers at one place; the numbers are
// Linux's errno values.
TEST(QtNetworkErrors, SocketErrorsCarryTheOsNumberOrTheLookupFlag)
{
    struct Row {
        QAbstractSocket::SocketError error;
        const char* text;
        std::optional<int> osCode;
    };
    // The `x` rows show the error code alone giving the number. Where text matters, the code still
    // comes first: `Network is down` gives 100 under NetworkError and no number under
    // UnknownSocketError. The two phrasings for an unreachable host share 113.
    const Row rows[] = {
        { QAbstractSocket::ConnectionRefusedError, "Connection refused", 111 },
        { QAbstractSocket::RemoteHostClosedError, "The remote host closed the connection", 104 },
        { QAbstractSocket::SocketAddressNotAvailableError, "x", 99 },
        { QAbstractSocket::SocketTimeoutError, "x", 110 },
        { QAbstractSocket::SocketAccessError, "x", 13 },
        // Qt names these only in the text of a NetworkError.
        { QAbstractSocket::NetworkError, "Network unreachable", 101 },
        { QAbstractSocket::NetworkError, "No route to host", 113 },
        { QAbstractSocket::NetworkError, "Host is unreachable", 113 },
        { QAbstractSocket::NetworkError, "Network is down", 100 },
        { QAbstractSocket::NetworkError, "Host is down", 112 },
        { QAbstractSocket::NetworkError, "Something else", std::nullopt },
        { QAbstractSocket::UnknownSocketError, "Network is down", std::nullopt },
    };
    for (const Row& row : rows) {
        const SocketError e = socketErrorOf(row.error, QString::fromUtf8(row.text), QStringLiteral("10.0.0.1"), 443);
        EXPECT_EQ(e.osCode(), row.osCode) << row.text;
        EXPECT_FALSE(e.isHostLookup()) << row.text;
        EXPECT_EQ(e.address(), QStringLiteral("10.0.0.1"));
        EXPECT_EQ(e.port(), 443);
    }
    // For a failed lookup there is no resolved peer, so the address carried is the host name that
    // was asked for.
    const SocketError lookup
        = socketErrorOf(QAbstractSocket::HostNotFoundError, QStringLiteral("Host not found"), QStringLiteral("a.test"), 443);
    EXPECT_TRUE(lookup.isHostLookup());
    EXPECT_EQ(lookup.address(), QStringLiteral("a.test"));
}

TEST(QtNetworkErrors, FailedRepliesBecomeTheTransportsTypes)
{
    // Rethrowing is the standard way to reach the object behind an exception_ptr. Another type
    // comes back as nullopt, so a wrong classification fails the comparison instead of escaping
    // the test.
    const auto tlsCause = [](const std::exception_ptr& e) -> std::optional<TlsError::Cause> {
        try {
            std::rethrow_exception(e);
        } catch (const TlsError& tls) {
            return tls.cause();
        } catch (...) {
            return std::nullopt;
        }
    };
    EXPECT_EQ(tlsCause(networkReplyFailure(QNetworkReply::SslHandshakeFailedError, QStringLiteral("x"))), TlsError::Cause::handshake);
    // The third argument turns the same Qt error into a certificate failure; left out, the cause
    // is a plain handshake failure.
    EXPECT_EQ(
        tlsCause(networkReplyFailure(QNetworkReply::SslHandshakeFailedError, QStringLiteral("x"), true)), TlsError::Cause::certificate);
    EXPECT_EQ(networkFailureOf(networkReplyFailure(QNetworkReply::TimeoutError, QStringLiteral("x"))), NetworkFailure::timeout);
    // Qt reports an expired transfer timeout as a cancelled operation, so both codes must land on
    // `timeout`.
    EXPECT_EQ(networkFailureOf(networkReplyFailure(QNetworkReply::OperationCanceledError, QStringLiteral("x"))), NetworkFailure::timeout);
    EXPECT_EQ(networkFailureOf(networkReplyFailure(QNetworkReply::HostNotFoundError, QStringLiteral("x"))), NetworkFailure::hostLookup);

    const auto osCode = [](const std::exception_ptr& e) -> std::optional<int> {
        try {
            std::rethrow_exception(e);
        } catch (const SocketError& socket) {
            return socket.osCode();
        } catch (...) {
            // -1 marks an exception that is not a SocketError, keeping it apart from a SocketError
            // without an OS number, which gives nullopt. Without that difference the
            // ProtocolFailure check below would pass for a wrong type.
            return -1;
        }
    };
    EXPECT_EQ(osCode(networkReplyFailure(QNetworkReply::ConnectionRefusedError, QStringLiteral("x"))), 111);
    EXPECT_EQ(osCode(networkReplyFailure(QNetworkReply::RemoteHostClosedError, QStringLiteral("x"))), 104);
    EXPECT_EQ(osCode(networkReplyFailure(QNetworkReply::TemporaryNetworkFailureError, QStringLiteral("x"))), 100);
    // Text that yields 100 for a socket NetworkError yields no number here: the reply's code
    // decides, just as the 100 above came from TemporaryNetworkFailureError with the text `x`.
    EXPECT_EQ(osCode(networkReplyFailure(QNetworkReply::ProtocolFailure, QStringLiteral("Network is down"))), std::nullopt);
}

} // namespace
