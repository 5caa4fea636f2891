/*
 * Fetches the tenant's configuration, keeps the one in force with the origin that served it, and
 * announces each one applied. Loads and refreshes run through runV3Bootstrap(), which repeats
 * attempt() on a cold start. An attempt fetches, caches, adds the client contract and then
 * publishes, or falls back to the cached record or to failed(). Every attempt holds a ticket that
 * a newer attempt makes out of date, so it is checked again after awaits before state is changed.
 * Cache writes and deletes pass through one queue in which the latest request wins.
 */
#include "app/api/airport_service.h"

#include "app/api/config_json_reader.h"
#include "app/api/deployment_values.h"
#include "app/api/device_id_access.h"
#include "app/api/provider_api_selection.h"
#include "app/api/provider_core_access.h"
#include "app/api/secure_storage_access.h"
#include "app/log/secure_logger.h"
#include "app/log/startup_mark.h"
#include "app/runtime/exception_type_name.h"
#include "app/storage/write_chain.h"

namespace {

// One name serves whichever tenant is set, so the record carries the tenant's identifier and
// cacheRead() compares it.
const QString kCacheName = QStringLiteral("v3_bootstrap_cache");

// An empty optional equals none of the kinds, so a failure without a bootstrap kind is not
// transient and is neither retried nor covered by the cache.
bool isTransient(std::optional<ClientBootstrapErrorKind> kind)
{
    return kind == ClientBootstrapErrorKind::timeout || kind == ClientBootstrapErrorKind::unavailable
        || kind == ClientBootstrapErrorKind::transport;
}

ClientBootstrapFailure failureForKind(ClientBootstrapErrorKind kind)
{
    switch (kind) {
    case ClientBootstrapErrorKind::invalidScope:
    case ClientBootstrapErrorKind::scopeMismatch:
    case ClientBootstrapErrorKind::airportNotFound:
        return ClientBootstrapFailure::invalidAirportId;
    case ClientBootstrapErrorKind::airportInactive:
        return ClientBootstrapFailure::airportDisabled;
    case ClientBootstrapErrorKind::timeout:
    case ClientBootstrapErrorKind::unavailable:
    case ClientBootstrapErrorKind::transport:
    // Reported as a network error, yet not transient for isTransient(): it leads to no retry and
    // no cached start.
    case ClientBootstrapErrorKind::noTrustedOrigin:
        return ClientBootstrapFailure::networkError;
    default:
        return ClientBootstrapFailure::fetchFailed;
    }
}

} // namespace

AirportService& AirportService::instance()
{
    static AirportService service([] {
        Dependencies deps;
        deps.airportId = DeploymentValues::defaultAirportId();
        deps.transportMode = DeploymentValues::clientTransportMode();
        deps.newBootstrapClient = [] { return std::make_unique<V3BootstrapClient>(DeploymentValues::bootstrapOrigins()); };
        deps.storage = &SecureStorageAccess::production();
        deps.devices = &DeviceIdAccess::production();
        deps.resolveSelection = [](std::optional<Json> contract, QString tenant, QString device) {
            return ProviderApiSelection::resolve(
                ProviderCoreAccess::production(), std::move(contract), std::move(tenant), std::move(device));
        };
        deps.traceMark = [](const QString& phase, const QString& detail) { startupMark(phase, detail); };
        return deps;
    }());
    return service;
}

AirportService::AirportService(Dependencies deps)
    : m_deps(std::move(deps))
    , m_cacheQueue(std::make_unique<WriteChain>())
{
    if (m_deps.transportMode != QLatin1String("v3-required") && m_deps.transportMode != QLatin1String("legacy"))
        throw AirportBootstrapUnsupportedException(ClientBootstrapFailure::transportModeInvalid, QStringLiteral("transport_mode"));
}

// Defined here because the header only declares WriteChain, and unique_ptr needs the complete type
// to delete it.
AirportService::~AirportService() = default;

void AirportService::log(const QString& text)
{
    appLog(QStringLiteral("[AirportService] ") + text);
}

std::optional<QString> AirportService::trustedOrigin() const
{
    if (!m_loaded || !m_config || m_config->airportId != airportId())
        return std::nullopt;
    return m_trustedOrigin;
}

// Leaves the origin and the generation alone, so a caller changing the origin must set it first:
// slots of configChanged() run inside this call. The serial tells reselectProviderApi() that the
// record it started from was replaced.
void AirportService::applyConfig(AirportConfig config)
{
    m_config = std::move(config);
    ++m_configSerial;
    m_loaded = true;
    emit configChanged(*m_config);
}

// Passes false, so a failed load leaves a configuration already in force untouched; refresh() and
// reloadConfig() pass true and may drop it.
Future<ClientBootstrapResult> AirportService::ensureLoaded()
{
    return m_loadGuard.run([this] { return runV3Bootstrap(false); });
}

QCoro::Task<void> AirportService::refresh()
{
    co_await runV3Bootstrap(true);
}

QCoro::Task<void> AirportService::reloadConfig()
{
    log(QStringLiteral("Reloading config (v3 public bootstrap)"));
    co_await runV3Bootstrap(true);
}

QCoro::Task<ClientBootstrapResult> AirportService::runV3Bootstrap(bool dropConfigOnFailure)
{
    // Decided once, before the first attempt. Only a cold start is retried: at most three
    // attempts, with waits of 2 s and 5 s between them.
    const bool coldStart = m_bootstrapGeneration == 0 && !m_config;
    int retries = 0;
    while (true) {
        const ClientBootstrapResult result = co_await attempt(dropConfigOnFailure);
        if (result.ok || !coldStart || retries == 2)
            co_return result;
        if (!isTransient(m_lastFailureKind) || m_bootstrapGeneration != 0 || m_config)
            co_return result;
        const Duration wait = coldStartRetryDelays[retries];
        ++retries;
        log(QStringLiteral("V3 bootstrap %1; cold-start retry %2/2 in %3ms")
                .arg(clientBootstrapErrorKindName(*m_lastFailureKind))
                .arg(retries)
                .arg(wait.count()));
        co_await delay(wait);
        // Another run or applyConfig() may have supplied a configuration during the wait; this run
        // then stops and returns its own last result.
        if (m_bootstrapGeneration != 0 || m_config)
            co_return result;
    }
}

ClientBootstrapResult AirportService::stale()
{
    log(QStringLiteral("V3 bootstrap result discarded (stale)"));
    return ClientBootstrapResult { false, ClientBootstrapFailure::fetchFailed };
}

QCoro::Task<ClientBootstrapResult> AirportService::attempt(bool dropConfigOnFailure)
{
    // Taking a new number makes every earlier ticket fail isCurrent().
    const Ticket ticket { ++m_attemptCounter, airportId(), m_bootstrapGeneration };
    const std::unique_ptr<V3BootstrapClient> client = m_deps.newBootstrapClient();
    // C++ allows no co_await inside a catch handler, so the handlers only copy the error, and the
    // recovery, which awaits the cache, follows after them.
    std::optional<ClientBootstrapException> bootstrapError;
    std::optional<AirportBootstrapUnsupportedException> unsupported;
    std::exception_ptr other;
    try {
        const V3BootstrapClient::FetchResult fetched = co_await client->fetch(ticket.tenant);
        if (!isCurrent(ticket) || !client->origins().contains(fetched.origin) || fetched.config.airportId != ticket.tenant)
            co_return stale();
        // Saves the fetched record before the contract is added. A storage error is logged inside
        // the queued write and does not fail the attempt.
        co_await cacheWrite(ticket, fetched.config, fetched.origin);
        if (!isCurrent(ticket))
            co_return stale();
        AirportConfig published = co_await publishClientContract(fetched.config, fetched.origin, *client);
        if (!isCurrent(ticket))
            co_return stale();
        // No await lies between the last ticket check and applyConfig(), so these fields change
        // together on the main thread.
        m_lastFailureKind.reset();
        m_servedFromCache = false;
        ++m_bootstrapGeneration;
        m_trustedOrigin = fetched.origin;
        applyConfig(std::move(published));
        co_return ClientBootstrapResult { true, std::nullopt };
    } catch (const ClientBootstrapException& e) {
        bootstrapError = e;
    } catch (const AirportBootstrapUnsupportedException& e) {
        unsupported = e;
    } catch (...) {
        other = std::current_exception();
    }

    if (bootstrapError) {
        const ClientBootstrapErrorKind kind = bootstrapError->kind();
        // The cache serves only a start on which nothing has been loaded: generation 0, no
        // configuration and a transient failure.
        if (isTransient(kind) && isCurrent(ticket) && ticket.generation == 0 && !m_config) {
            const std::optional<CachedBootstrap> cached = co_await cacheRead(ticket);
            if (cached && isCurrent(ticket) && m_bootstrapGeneration == ticket.generation && !m_config) {
                // The kind is kept although the result is ok, so lastFailureKind() still tells why
                // the cache was used.
                m_lastFailureKind = kind;
                m_servedFromCache = true;
                ++m_bootstrapGeneration;
                m_trustedOrigin = cached->origin;
                applyConfig(cached->config);
                co_return ClientBootstrapResult { true, std::nullopt };
            }
        } else if (isCurrent(ticket)
            && (kind == ClientBootstrapErrorKind::airportInactive || kind == ClientBootstrapErrorKind::airportNotFound)) {
            // Drops the saved record so that a later start without network does not bring back a
            // tenant reported inactive or not found.
            co_await cacheDelete(ticket);
        }
        co_return failed(ticket, failureForKind(kind), bootstrapError->detail(), kind, dropConfigOnFailure);
    }
    if (unsupported)
        co_return failed(ticket, unsupported->failure(), unsupported->detail(), std::nullopt, dropConfigOnFailure);
    co_return failed(ticket, ClientBootstrapFailure::fetchFailed, exceptionTypeName(other), std::nullopt, dropConfigOnFailure);
}

// Turns a failure into a result and settles what happens to the configuration in force. A stale
// attempt, or one overtaken by a published load, changes nothing but still logs and returns its
// failure.
ClientBootstrapResult AirportService::failed(const Ticket& ticket, ClientBootstrapFailure failure, const std::optional<QString>& detail,
    std::optional<ClientBootstrapErrorKind> kind, bool dropConfigOnFailure)
{
    if (isCurrent(ticket) && m_bootstrapGeneration == ticket.generation) {
        m_lastFailureKind = kind;
        // A refresh that times out keeps the tenant's configuration while its origin is still
        // among the client's origins; an inactive tenant fails the transient test and loses it.
        const bool stays = isTransient(kind) && m_loaded && m_config && m_config->airportId == airportId() && m_trustedOrigin
            && m_deps.newBootstrapClient()->origins().contains(*m_trustedOrigin);
        if (!stays && dropConfigOnFailure && m_config) {
            m_trustedOrigin.reset();
            m_config.reset();
            // Makes a running reselectProviderApi() discard its answer. configChanged() is not
            // emitted for a dropped configuration.
            ++m_configSerial;
            m_loaded = false;
        }
    }
    log(QStringLiteral("V3 bootstrap failed: %1 (%2)").arg(clientBootstrapFailureName(failure), detail.value_or(QStringLiteral("null"))));
    return ClientBootstrapResult { false, failure };
}

// Returns the record with contract and selection added, or the given one unchanged when there is
// no contract or the enrichment throws. The client is taken by reference and must outlive the
// call, as attempt() ensures by awaiting it.
QCoro::Task<AirportConfig> AirportService::publishClientContract(AirportConfig config, QString origin, const V3BootstrapClient& client)
{
    const std::optional<Json> contract = co_await client.fetchContract(origin, config.airportId);
    if (!contract) {
        log(QStringLiteral("V3 client contract unavailable; mutations stay unnegotiated"));
        co_return config;
    }
    try {
        // The identifier in memory comes first, then the stored one; if both are missing, an empty
        // text goes to the resolver, and reselectProviderApi() can repeat the choice later.
        QString device = m_deps.devices->deviceId().value_or(QString());
        if (device.isEmpty())
            device = (co_await m_deps.storage->read(QStringLiteral("device_id"))).value_or(QString());
        Json json = config.toJson();
        json["provider_v3_contract"] = *contract;
        const Json selection = co_await m_deps.resolveSelection(*contract, config.airportId, device);
        json["provider_api_selection"] = selection;
        log(QStringLiteral("V3 client contract published: provider_api=%1").arg(jsonText(selection, "decision")));
        co_return AirportConfig::fromJson(json);
    } catch (...) {
        log(QStringLiteral("V3 client contract enrichment skipped: %1").arg(exceptionTypeName(std::current_exception())));
    }
    co_return config;
}

QCoro::Task<void> AirportService::queueCacheOperation(Ticket ticket, std::function<QCoro::Task<void>()> operation)
{
    // A stale ticket must not take a number, or it would cancel the operation of the current
    // attempt.
    if (!isCurrent(ticket))
        co_return;
    // If operation 3 is still waiting when 4 is requested, 3 finds the counter at 4 and does
    // nothing.
    const qint64 number = ++m_cacheOperationCounter;
    // A later operation supersedes this one; a stale attempt writes nothing.
    std::function<QCoro::Task<void>()> queued = [this, ticket, number, operation]() -> QCoro::Task<void> {
        if (number != m_cacheOperationCounter || !isCurrent(ticket))
            co_return;
        co_await operation();
    };
    // Built outside the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
    const Future<void> done = m_cacheQueue->run<void>(std::move(queued));
    co_await done;
}

QCoro::Task<void> AirportService::cacheWrite(Ticket ticket, AirportConfig config, QString origin)
{
    // cacheRead() accepts only version 1, so a change of layout needs a new number in both places.
    Json record = Json::object();
    record["version"] = 1;
    record["airport_id"] = ticket.tenant.toStdString();
    record["trusted_origin"] = origin.toStdString();
    record["config"] = config.toJson();
    SecureStorageAccess* storage = m_deps.storage;
    std::function<QCoro::Task<void>()> write = [storage, record]() -> QCoro::Task<void> {
        try {
            co_await storage->writeJson(kCacheName, record);
        } catch (...) {
            log(QStringLiteral("V3 bootstrap cache save failed: %1").arg(exceptionTypeName(std::current_exception())));
        }
    };
    co_await queueCacheOperation(ticket, std::move(write));
}

QCoro::Task<void> AirportService::cacheDelete(Ticket ticket)
{
    SecureStorageAccess* storage = m_deps.storage;
    std::function<QCoro::Task<void>()> remove = [storage]() -> QCoro::Task<void> {
        try {
            co_await storage->remove(kCacheName);
        } catch (...) {
            log(QStringLiteral("V3 bootstrap cache delete failed: %1").arg(exceptionTypeName(std::current_exception())));
        }
    };
    co_await queueCacheOperation(ticket, std::move(remove));
}

// Yields a record only if its tenant, its version, its origin and the parsed configuration all fit
// the present attempt. A missing member reads as null and fails the comparison; an exception
// counts as no cache.
QCoro::Task<std::optional<AirportService::CachedBootstrap>> AirportService::cacheRead(Ticket ticket)
{
    try {
        const std::optional<Json> record = co_await m_deps.storage->readJson(kCacheName);
        if (!record || !isCurrent(ticket))
            co_return std::nullopt;
        const Json origin = record->value("trusted_origin", Json());
        const Json config = record->value("config", Json());
        if (record->value("airport_id", Json()) != ticket.tenant.toStdString() || record->value("version", Json()) != 1
            || !origin.is_string() || !m_deps.newBootstrapClient()->origins().contains(toQString(origin.get<std::string>()))
            || !config.is_object())
            co_return std::nullopt;
        AirportConfig parsed = AirportConfig::fromJson(config);
        if (parsed.airportId != ticket.tenant)
            co_return std::nullopt;
        co_return CachedBootstrap { std::move(parsed), toQString(origin.get<std::string>()) };
    } catch (...) {
        log(QStringLiteral("V3 bootstrap cache ignored: %1").arg(exceptionTypeName(std::current_exception())));
    }
    co_return std::nullopt;
}

// Repeats the provider choice once a device identifier is known, and only where the earlier choice
// was use_v2 with the reason code tested below.
QCoro::Task<void> AirportService::reselectProviderApi(QString deviceId)
{
    if (!m_loaded || !m_config || m_config->airportId != airportId() || !m_config->providerV3Contract)
        co_return;
    const Json selection = m_config->providerApiSelection.value_or(Json());
    if (selection.value("decision", Json()) != "use_v2"
        || selection.value("reason_code", Json()) != "provider_v3_installation_identity_unknown" || deviceId.trimmed().isEmpty())
        co_return;
    // The serial covers a replaced record, the attempt counter a bootstrap begun meanwhile; either
    // makes the answer obsolete, as does a change of tenant.
    const qint64 serial = m_configSerial;
    const qint64 attempts = m_attemptCounter;
    const QString tenant = airportId();
    try {
        const Json fresh = co_await m_deps.resolveSelection(*m_config->providerV3Contract, m_config->airportId, deviceId);
        if (serial != m_configSerial || attempts != m_attemptCounter || tenant != airportId())
            co_return;
        const QString decision = jsonText(fresh, "decision");
        if (decision == QLatin1String("use_v3")) {
            AirportConfig copy = *m_config;
            copy.providerApiSelection = fresh;
            applyConfig(std::move(copy));
        }
        m_deps.traceMark(decision == QLatin1String("use_v3") ? QStringLiteral("security.provider_v3_reselect.ready")
                                                             : QStringLiteral("security.provider_v3_reselect.fallback"),
            QStringLiteral("provider_api=%1 reason=%2").arg(decision, jsonText(fresh, "reason_code")));
    } catch (...) {
        m_deps.traceMark(QStringLiteral("security.provider_v3_reselect.fallback"),
            QStringLiteral("error=") + exceptionTypeName(std::current_exception()));
    }
}
