#include "app/transport/network_failure.h"

#include "app/runtime/app_error.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_network_exception.h"
#include "app/transport/tls_error.h"

namespace {

NetworkFailure socketFailure(const SocketError& error)
{
    return error.isHostLookup() ? NetworkFailure::hostLookup : NetworkFailure::socket;
}

} // namespace

NetworkFailure networkFailureOf(const std::exception_ptr& error)
{
    if (!error)
        return NetworkFailure::none;
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError&) {
        return NetworkFailure::timeout;
    } catch (const TetherNetworkException& e) {
        return socketFailure(e.cause());
    } catch (const SocketError& e) {
        return socketFailure(e);
    } catch (const TlsError&) {
        return NetworkFailure::tls;
    } catch (...) {
        return NetworkFailure::none;
    }
}
