#include "app/bundles/bundle_capability_probe.h"

#include "app/bundles/bundle_records.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/runtime/json_readers.h"

#include <QRegularExpression>

BundleCapabilityProbe::BundleCapabilityProbe(Sources sources)
    : m_sources(std::move(sources))
{
}

BundleCapabilityProbe BundleCapabilityProbe::forProcess()
{
    Sources sources;
    sources.capability = [] { return KilnFfiBindings::bundleRuntimeCapabilityOfCore(); };
    sources.coreVersion = [] {
        KilnFfiBindings& bindings = KilnFfiBindings::instance();
        return bindings.isInitialized() ? bindings.coreVersion() : QStringLiteral("unknown");
    };
    return BundleCapabilityProbe(std::move(sources));
}

std::optional<QStringList> BundleCapabilityProbe::supportedPayloadKinds() const
{
    const std::optional<Json> block = m_sources.capability();
    if (!block)
        return std::nullopt;
    QStringList kinds;
    const auto it = block->find("payload_kinds");
    if (it == block->end() || !it->is_object())
        return kinds;
    for (const auto& [key, value] : it->items())
        kinds.append(toQString(key));
    return kinds;
}

std::optional<QString> BundleCapabilityProbe::normalizedKernelVersion(const QString& raw)
{
    static const QRegularExpression semver(QStringLiteral("^(0|[1-9]\\d*)\\.(0|[1-9]\\d*)\\.(0|[1-9]\\d*)(?:-[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-"
                                                          "]+)*)?(?:\\+[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?$"));
    QString version = raw.trimmed();
    if (version.startsWith(QLatin1Char('v')))
        version.remove(0, 1);
    if (!semver.match(version).hasMatch())
        return std::nullopt;
    return version;
}

std::optional<Json> BundleCapabilityProbe::kernelReport() const
{
    const std::optional<Json> block = m_sources.capability();
    if (!block)
        return std::nullopt;
    QString raw;
    if (const auto it = block->find("kernel_version"); it != block->end())
        raw = it->is_string() ? toQString(it->get<std::string>()) : toQString(jsonTextForm(*it));
    else
        raw = m_sources.coreVersion ? m_sources.coreVersion() : QStringLiteral("unknown");
    const std::optional<QString> version = normalizedKernelVersion(raw);
    if (!version)
        return std::nullopt;
    const auto kinds = block->find("payload_kinds");
    if (kinds == block->end() || !kinds->is_object())
        return std::nullopt;
    Json ranges = Json::object();
    for (const auto& [kind, range] : kinds->items()) {
        if (!range.is_object())
            continue;
        const auto pick = [&range](const char* first, const char* second) -> std::optional<Json> {
            if (const auto it = range.find(first); it != range.end())
                return *it;
            if (const auto it = range.find(second); it != range.end())
                return *it;
            return std::nullopt;
        };
        const std::optional<Json> min = pick("min_version", "min");
        const std::optional<Json> max = pick("max_version", "max");
        if (!min || !max || !min->is_number_integer() || !max->is_number_integer())
            continue;
        ranges[kind] = Json { { "min_version", *min }, { "max_version", *max } };
    }
    if (ranges.empty())
        return std::nullopt;
    Json report = Json::object();
    report["kernel_version"] = toJson(*version);
    report["payload_kinds"] = ranges;
    for (const char* key : { "ir_runtime", "outbound_chain" }) {
        if (const auto it = block->find(key); it != block->end() && it->is_object())
            report[key] = *it;
    }
    return report;
}

std::optional<QString> BundleCapabilityProbe::normalizedChannel(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    const QString channel = toQString(value.get<std::string>()).trimmed().toLower();
    for (const char* known : { "appstore", "testflight", "internal", "direct", "unknown" })
        if (channel == QLatin1String(known))
            return channel;
    return std::nullopt;
}

std::optional<QString> BundleCapabilityProbe::buildChannel() const
{
    if (const std::optional<QString> own = normalizedChannel(toJson(m_sources.buildSetting)))
        return own;
    const std::optional<Json> block = m_sources.capability();
    if (!block)
        return std::nullopt;
    const auto it = block->find("build_channel");
    return it == block->end() ? std::nullopt : normalizedChannel(*it);
}

bool BundleCapabilityProbe::offlineRemoteClear() const
{
    const std::optional<Json> block = m_sources.capability();
    if (!block)
        return false;
    const auto it = block->find("offline_remote_clear");
    return it != block->end() && it->is_boolean() && it->get<bool>();
}
