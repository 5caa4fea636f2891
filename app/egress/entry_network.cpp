#include "app/egress/entry_network.h"

#include "app/runtime/json_readers.h"

namespace {

const char* kProtocol = "entry-network@1";

const Json* networkSection(const Json& reply)
{
    const Json* ext = jsonMap(jsonEntry(reply, "ext"));
    if (!ext)
        return nullptr;
    if (const Json* network = jsonEntry(*ext, "network"))
        return network;
    const Json* page = jsonMap(jsonEntry(*ext, "page"));
    return page ? jsonEntry(*page, "network") : nullptr;
}

const char* regionWire(EntryNetworkSourceRegion region)
{
    switch (region) {
    case EntryNetworkSourceRegion::mainlandCn:
        return "mainland_cn";
    case EntryNetworkSourceRegion::nonMainlandCn:
        return "non_mainland_cn";
    case EntryNetworkSourceRegion::unknown:
        break;
    }
    return "unknown";
}

} // namespace

Json EntryNetworkRequest::toJson() const
{
    return Json { { "protocol", kProtocol }, { "request_id", ::toJson(requestId) }, { "tunnel_active", tunnelActive },
        { "recheck", recheck } };
}

QString entryNetworkObservationName(EntryNetworkObservation observation)
{
    switch (observation) {
    case EntryNetworkObservation::fresh:
        return QStringLiteral("fresh");
    case EntryNetworkObservation::retained:
        return QStringLiteral("retained");
    case EntryNetworkObservation::unavailable:
        return QStringLiteral("unavailable");
    case EntryNetworkObservation::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

bool isEntryRequestId(const QString& text)
{
    if (text.isEmpty() || text.size() > 64)
        return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool isEntryHintKey(const QString& text)
{
    if (text.isEmpty() || text.size() > 128)
        return false;
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    return true;
}

bool hasEntryNetworkSection(const Json& reply)
{
    const Json* ext = jsonMap(jsonEntry(reply, "ext"));
    if (!ext)
        return false;
    if (ext->contains("network"))
        return true;
    const Json* page = jsonMap(jsonEntry(*ext, "page"));
    return page && page->contains("network");
}

std::optional<EntryNetworkReply> parseEntryNetworkReply(const Json& reply)
{
    const Json* section = networkSection(reply);
    if (!section || !section->is_object())
        return std::nullopt;
    const Json* protocol = jsonEntry(*section, "protocol");
    if (!protocol || *protocol != Json(kProtocol))
        return std::nullopt;
    EntryNetworkReply r;
    if (const Json* id = jsonEntry(*section, "request_id"); id && id->is_string()) {
        const QString text = toQString(id->get_ref<const std::string&>());
        if (isEntryRequestId(text))
            r.requestId = text;
    }
    if (const Json* enabled = jsonEntry(*section, "policy_enabled"); enabled && enabled->is_boolean()) {
        r.policyEnabled = enabled->get<bool>();
        r.policyPresent = true;
    }
    if (const Json* region = jsonEntry(*section, "source_region"); region && region->is_string()) {
        const std::string& text = region->get_ref<const std::string&>();
        r.sourceRegion = text == "mainland_cn" ? EntryNetworkSourceRegion::mainlandCn
            : text == "non_mainland_cn"        ? EntryNetworkSourceRegion::nonMainlandCn
                                               : EntryNetworkSourceRegion::unknown;
    }
    if (const Json* observation = jsonEntry(*section, "observation"); observation && observation->is_string()) {
        const std::string& text = observation->get_ref<const std::string&>();
        r.observation = text == "fresh" ? EntryNetworkObservation::fresh
            : text == "retained"        ? EntryNetworkObservation::retained
            : text == "unavailable"     ? EntryNetworkObservation::unavailable
                                        : EntryNetworkObservation::unknown;
    }
    const Json* reason = jsonEntry(*section, "reason");
    if (reason && reason->is_string() && !reason->get_ref<const std::string&>().empty())
        r.reason = toQString(reason->get_ref<const std::string&>());
    r.reasonValid = !reason || reason->is_null() || r.reason.has_value();
    const Json* hint = jsonEntry(*section, "hint_key");
    if (hint && hint->is_string()) {
        const QString text = toQString(hint->get_ref<const std::string&>());
        if (isEntryHintKey(text))
            r.hintKey = text;
        r.hintValid = text.isEmpty() || r.hintKey.has_value();
    } else {
        r.hintValid = !hint || hint->is_null();
    }
    return r;
}

bool EntryNetworkReply::isComplete() const
{
    return requestId.has_value() && policyPresent && reasonValid && hintValid;
}

bool EntryNetworkReply::matchesRequest(const EntryNetworkRequest& request) const
{
    return requestId && *requestId == request.requestId;
}

bool EntryNetworkReply::isUsableFor(const EntryNetworkRequest& request) const
{
    if (request.tunnelActive || observation != EntryNetworkObservation::fresh || !matchesRequest(request))
        return false;
    if (sourceRegion == EntryNetworkSourceRegion::unknown || !policyEnabled || reason || !reasonValid || !hintValid || !policyPresent)
        return false;
    return !*policyEnabled || hintKey.has_value();
}

bool EntryNetworkReply::hasShowableHint() const
{
    return policyEnabled == true && sourceRegion == EntryNetworkSourceRegion::nonMainlandCn && observation == EntryNetworkObservation::fresh
        && !reason && policyPresent && reasonValid && hintValid && hintKey && !hintKey->isEmpty();
}

Json EntryNetworkReply::toJson() const
{
    Json j = Json::object();
    j["protocol"] = kProtocol;
    if (requestId)
        j["request_id"] = ::toJson(*requestId);
    if (policyEnabled)
        j["policy_enabled"] = *policyEnabled;
    j["source_region"] = regionWire(sourceRegion);
    j["observation"] = ::toJson(entryNetworkObservationName(observation));
    if (reason)
        j["reason"] = ::toJson(*reason);
    if (hintKey)
        j["hint_key"] = ::toJson(*hintKey);
    return j;
}

QString entryRequestId(qint64 nowMicros, quint64 counter)
{
    const QString id = QStringLiteral("entry-") + QString::number(nowMicros, 36) + QLatin1Char('-') + QString::number(counter, 36);
    return id.left(64);
}
