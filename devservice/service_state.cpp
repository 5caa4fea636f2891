/*
 * Holds the double's clock, held replies, replay detection, fault rules and bounded request log.
 * An accepted envelope is stored under two identities and queued for expiry, and each later call
 * first drops what has expired. A fault rule is checked when parsed from JSON, then used up as
 * requests match it. The clock and the delay functions do their own synchronisation, but the
 * replay, fault and log functions lock nothing and rely on the caller holding mutex().
 */
#include "devservice/service_state.h"

#include <chrono>
#include <ctime>

namespace devservice {

// Absent members take the defaults given here. A member of the wrong type makes the JSON library
// throw, which the catch turns into nullopt with error set.
std::optional<FaultRule> FaultRule::fromJson(const Json& j, std::string& error)
{
    if (!j.is_object()) {
        error = "fault must be an object";
        return std::nullopt;
    }
    FaultRule r;
    try {
        r.route = j.value("route", std::string("*"));
        r.operation = j.value("operation", std::string());
        r.status = j.value("status", 0);
        r.delayMs = j.value("delay_ms", int64_t { 0 });
        r.dropAfterCommit = j.value("drop_after_commit", false);
        r.malformed = j.value("malformed", false);
        r.outerCode = j.value("outer_code", 0);
        r.innerCode = j.value("inner_code", 0);
        r.message = j.value("message", std::string("injected fault"));
        r.replyTimestampOffset = j.value("reply_timestamp_offset", int64_t { 0 });
        r.tamperSignature = j.value("tamper_signature", false);
        r.signatureForm = j.value("signature_form", std::string());
        // An absent body must stay unset, because an empty string is itself a body to send.
        if (j.contains("body"))
            r.body = j.at("body").get<std::string>();
        r.contentType = j.value("content_type", std::string());
        r.inner = j.value("inner", Json());
        r.remaining = j.value("count", -1);
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
    // Status 0 means none was given, so it escapes the range test. Count 0 is refused because
    // takeFault counts down only positive values: such a rule would never run out, just like -1.
    if (r.delayMs < 0 || r.delayMs > 120000 || (r.status != 0 && (r.status < 100 || r.status > 599)) || r.remaining == 0
        || r.remaining < -1) {
        error = "delay_ms must be 0..120000, status 100..599 and count -1 or at least 1";
        return std::nullopt;
    }
    if ((!r.signatureForm.empty() && r.signatureForm != "upper" && r.signatureForm != "odd")
        || (!r.inner.is_null() && !r.inner.is_object())) {
        error = "signature_form must be \"upper\" or \"odd\" and inner an object";
        return std::nullopt;
    }
    return r;
}

Json FaultRule::toJson() const
{
    return Json { { "route", route }, { "operation", operation }, { "status", status }, { "delay_ms", delayMs },
        { "drop_after_commit", dropAfterCommit }, { "malformed", malformed }, { "outer_code", outerCode }, { "inner_code", innerCode },
        { "message", message }, { "reply_timestamp_offset", replyTimestampOffset }, { "tamper_signature", tamperSignature },
        { "signature_form", signatureForm }, { "body", body ? Json(*body) : Json() }, { "content_type", contentType }, { "inner", inner },
        { "count", remaining } };
}

ServiceState::ServiceState(std::string airportId)
    : airportId_(std::move(airportId))
{
}

// The offset is atomic, so this needs no lock; SessionRegistry::find calls it without holding
// mutex().
int64_t ServiceState::now() const
{
    return static_cast<int64_t>(std::time(nullptr)) + clockOffset_;
}

void ServiceState::interruptibleDelay(int64_t ms)
{
    std::unique_lock lock(delayMutex_);
    if (delayHook_) {
        // The hook is copied and run unlocked, since one that blocks would otherwise hold up
        // setDelayHook and stopDelays.
        DelayHook hook = delayHook_;
        lock.unlock();
        hook(ms);
        return;
    }
    // The predicate is tested before sleeping and after each wake-up, so a spurious wake-up does
    // not shorten the delay, and once stopping_ is set later waits return at once.
    delayCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void ServiceState::setDelayHook(DelayHook hook)
{
    std::lock_guard lock(delayMutex_);
    delayHook_ = std::move(hook);
}

void ServiceState::stopDelays()
{
    {
        // Setting the flag under the mutex keeps a waiter from testing it, missing the change and
        // then sleeping through the notification.
        std::lock_guard lock(delayMutex_);
        stopping_ = true;
    }
    delayCv_.notify_all();
}

bool ServiceState::rememberEnvelope(const std::string& keyId, const std::string& signature, const std::string& nonce)
{
    const int64_t t = now();
    // The comparison is strict: an entry with time 1000 is still held at 1000 and dropped at 1001.
    while (!envelopeExpiry_.empty() && envelopeExpiry_.front().first < t) {
        auto it = seenEnvelopes_.find(envelopeExpiry_.front().second);
        if (it != seenEnvelopes_.end() && it->second == envelopeExpiry_.front().first)
            seenEnvelopes_.erase(it);
        envelopeExpiry_.pop_front();
    }
    // The prefixes keep signatures and nonces apart in one map. The nonce is tied to its key, so
    // the same nonce under another key is accepted.
    const std::string bySignature = "s/" + signature;
    const std::string byNonce = "n/" + keyId + "/" + hexEncode(nonce);
    // Both identities are checked before either is stored, so a refused envelope neither adds an
    // entry nor extends an old one.
    if (seenEnvelopes_.count(bySignature) || seenEnvelopes_.count(byNonce))
        return false;
    // Twice the freshness window: anything older is refused as stale anyway.
    const int64_t forgetAfter = t + 2 * kFreshnessWindowSeconds;
    for (const auto& id : { bySignature, byNonce }) {
        seenEnvelopes_[id] = forgetAfter;
        envelopeExpiry_.emplace_back(forgetAfter, id);
    }
    return true;
}

std::optional<FaultRule> ServiceState::takeFault(const std::string& route, const std::string& operation)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->route != "*" && it->route != route)
            continue;
        // An exact match: a call with an empty operation finds only rules that name none.
        if (it->operation != operation)
            continue;
        // Copied before the countdown, as erase would invalidate the rule. With count 2, the first
        // call returns 2 and leaves 1, and the second returns 1 and removes the rule.
        FaultRule r = *it;
        if (it->remaining > 0 && --it->remaining == 0)
            faults_.erase(it);
        return r;
    }
    return std::nullopt;
}

Json ServiceState::faultsJson() const
{
    Json a = Json::array();
    for (const auto& f : faults_)
        a.push_back(f.toJson());
    return a;
}

void ServiceState::log(Json entry)
{
    // Numbered before measuring, so that the size includes seq. The replace handler keeps invalid
    // UTF-8 in an entry from making dump throw.
    entry["seq"] = ++logSeq_;
    const size_t bytes = entry.dump(-1, ' ', false, Json::error_handler_t::replace).size();
    logBytes_ += bytes;
    log_.push_back({ std::move(entry), bytes });
    // The newest entry stays even when it alone exceeds the byte limit.
    while (log_.size() > kLogEntryLimit || (logBytes_ > kLogByteLimit && log_.size() > 1)) {
        logBytes_ -= log_.front().bytes;
        log_.pop_front();
    }
}

Json ServiceState::logJson() const
{
    Json a = Json::array();
    for (const auto& e : log_)
        a.push_back(e.entry);
    return a;
}

void ServiceState::clearLog()
{
    // logSeq_ is left alone, so numbering continues across a clear.
    log_.clear();
    logBytes_ = 0;
}

} // namespace devservice
