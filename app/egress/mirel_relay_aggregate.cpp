#include "app/egress/mirel_relay_aggregate.h"

#include "app/runtime/app_error.h"

#include <algorithm>
#include <cmath>

void MirelRelayAggregate::add(qint64 failureCount, std::optional<double> latencyMs, bool isSelected, qint64 successCount)
{
    successes += successCount;
    failures += failureCount;
    if (isSelected)
        selected = true;
    const qint64 attempts = successCount + failureCount;
    // A latency that is not a finite positive number carries nothing.
    if (latencyMs && std::isfinite(*latencyMs) && *latencyMs > 0 && attempts > 0) {
        latencySum += *latencyMs * double(attempts);
        latencyWeight += attempts;
    }
}

std::optional<Json> MirelRelayAggregate::toSample() const
{
    const qint64 attempts = successes + failures;
    if (attempts < 1)
        return std::nullopt;
    Json sample = Json::object();
    sample["relay_id"] = toJson(relayId);
    sample["success"] = failures == 0 || successes >= failures;
    if (latencyWeight > 0) {
        const double mean = latencySum / double(latencyWeight);
        if (std::isfinite(mean))
            sample["rtt_ms"] = qint64(std::llround(mean));
    }
    sample["loss_ppm"] = qint64(std::llround(double(failures) * 1000000.0 / double(attempts)));
    sample["selected"] = selected;
    return sample;
}

std::vector<Json> mirelArmsOf(const std::optional<Json>& status)
{
    const Json* arms = nullptr;
    if (status && status->is_object()) {
        auto top = status->find("arms");
        if (top != status->end() && top->is_array()) {
            arms = &*top;
        } else {
            auto runtime = status->find("runtime");
            if (runtime != status->end() && runtime->is_object()) {
                auto inner = runtime->find("arms");
                if (inner != runtime->end() && inner->is_array())
                    arms = &*inner;
            }
        }
    }
    std::vector<Json> copied;
    if (!arms)
        return copied;
    for (const Json& arm : *arms) {
        if (!arm.is_object())
            throw AppError(QStringLiteral("mirel_status"), QStringLiteral("mirel arm is not an object"));
        copied.push_back(arm);
    }
    return copied;
}

QString mirelArmRelayId(const Json& arm)
{
    auto id = arm.find("relay_id");
    if (id == arm.end() || id->is_null())
        return QString();
    if (id->is_string())
        return toQString(id->get<std::string>()).trimmed();
    return compactJsonText(*id).trimmed();
}

namespace {

qint64 rawCount(const Json& arm, const char* key)
{
    auto value = arm.find(key);
    if (value == arm.end())
        return 0;
    if (value->is_number_integer())
        return value->get<qint64>();
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // Outside the integer range (NaN included) there is no count to read.
        if (!(number > -9.0e18 && number < 9.0e18))
            return 0;
        return qint64(std::trunc(number));
    }
    if (value->is_string()) {
        bool ok = false;
        const qint64 parsed = toQString(value->get<std::string>()).toLongLong(&ok, 10);
        return ok ? parsed : 0;
    }
    return 0;
}

} // namespace

qint64 mirelArmCount(const Json& arm, const char* key)
{
    // A negative count would make the loss exceed 100 %.
    return std::max<qint64>(0, rawCount(arm, key));
}

std::optional<double> mirelArmLatency(const Json& arm)
{
    auto value = arm.find("avg_latency_ms");
    if (value == arm.end())
        return std::nullopt;
    if (value->is_number())
        return value->get<double>();
    if (value->is_string()) {
        bool ok = false;
        const double parsed = toQString(value->get<std::string>()).toDouble(&ok);
        return ok ? std::optional<double>(parsed) : std::nullopt;
    }
    return std::nullopt;
}

bool mirelArmSelected(const Json& arm)
{
    auto value = arm.find("selected");
    return value != arm.end() && value->is_boolean() && value->get<bool>();
}
