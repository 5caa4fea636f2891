#include "app/identity/tarn_device_queries.h"

#include "app/api/query_client.h"
#include "app/api/tarn_v2_api.h"
#include "app/identity/device_service_error.h"
#include "app/transport/encrypted_http_errors.h"

namespace {

constexpr qint64 kDeviceLimitCode = 3001;
constexpr qint64 kDeviceKickedCode = 3002;

// Awaits task, translating the query layer's refusals.
QCoro::Task<Json> translated(QCoro::Task<Json> task)
{
    try {
        co_return co_await std::move(task);
    } catch (const EncryptedHttpException& error) {
        // A status answer or an empty candidate list is worded by the transport, not the service.
        if (error.problem() == EncryptedHttpProblem::serviceStated && !error.serverVerified()
            && (error.replyStatus() || error.serviceCode() == 0))
            throw DeviceServiceError::transportFailure(error.message(), error.serviceCode());
        throw DeviceServiceError(error.message(), error.serviceCode(),
            error.serverVerified() ? DeviceServiceError::Origin::verifiedReply : DeviceServiceError::Origin::unverified, error.problem(),
            error.serviceMessage());
    } catch (const DeviceLimitReachedException& error) {
        throw DeviceServiceError(error.message(), kDeviceLimitCode, DeviceServiceError::Origin::outerDeviceLimit);
    } catch (const DeviceKickedException& error) {
        throw DeviceServiceError(error.message(), kDeviceKickedCode, DeviceServiceError::Origin::unverified);
    }
}

} // namespace

TarnDeviceQueries::TarnDeviceQueries(TarnV2Api& api, QueryClient& query)
    : m_api(api)
    , m_query(query)
{
}

QCoro::Task<Json> TarnDeviceQueries::registerDevice(Json params, Accepted accepted)
{
    auto task = m_api.registerDevice(std::move(params), std::move(accepted));
    co_return co_await translated(std::move(task));
}

QCoro::Task<Json> TarnDeviceQueries::heartbeat(Json params)
{
    auto task = m_api.heartbeat(std::move(params));
    co_return co_await translated(std::move(task));
}

QCoro::Task<Json> TarnDeviceQueries::listDevices(Json params)
{
    auto task = m_api.listDevices(std::move(params));
    co_return co_await translated(std::move(task));
}

QCoro::Task<Json> TarnDeviceQueries::removeDevice(Json params, Accepted accepted)
{
    auto task = m_query.query(QStringLiteral("device.remove"), std::move(params), std::move(accepted));
    co_return co_await translated(std::move(task));
}
