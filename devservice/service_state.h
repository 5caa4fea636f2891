#pragma once

// Everything the double remembers: session keys, key operations, the replay cache, the
// idempotency store, fault rules, DoH records and the request log. One mutex guards it;
// server threads hold it only for short, non-blocking sections.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devservice/device_book.h"
#include "devservice/wire_format.h"

namespace devservice {

struct SessionKey {
    std::string keyId;
    std::string airportId;
    std::string deviceId;
    std::string aesKey; // 32 bytes
    int64_t createdAt = 0;
    int64_t expiresAt = 0;
    int64_t supersededAt = 0; // set when a refresh rotated it; 0 while current
    bool revoked = false;
    std::string refreshCredential;
};

// A finished key registration or refresh, kept so that a replay with the same
// idempotency key gets the same key back.
struct KeyOperationRecord {
    std::string fingerprint;
    int64_t createdAt = 0;
    std::string keyId;
};

struct IdempotentReply {
    std::string fingerprint;
    bool inProgress = true;
    Json inner; // the inner reply once completed
};

// One injected fault. An empty operation matches at the route, before anything is read;
// a named operation matches after the request was opened.
struct FaultRule {
    std::string route = "*";
    std::string operation;
    int status = 0;
    int64_t delayMs = 0;
    bool dropAfterCommit = false;
    bool malformed = false;
    int outerCode = 0;
    int innerCode = 0;
    std::string message = "injected fault";
    int64_t replyTimestampOffset = 0;
    bool tamperSignature = false;
    std::string signatureForm; // "upper": upper-case hex; "odd": last digit cut off
    std::optional<std::string> body; // sent verbatim with the status (200 when none)
    std::string contentType; // of that body; empty: JSON in UTF-8
    Json inner; // an object sealed in place of the operation's inner reply
    int remaining = -1; // -1: until cleared

    static std::optional<FaultRule> fromJson(const Json& j, std::string& error);
    Json toJson() const;
};

struct DohRecord {
    int type = 1;
    std::string data;
    int ttl = 60;
};

class ServiceState {
public:
    explicit ServiceState(std::string airportId);

    const std::string& airportId() const { return airportId_; }
    std::mutex& mutex() { return mutex_; }

    // Unix seconds, shifted by the test clock offset.
    int64_t now() const;
    void setClockOffset(int64_t seconds) { clockOffset_ = seconds; }

    // Waits up to ms, returning early when the service stops. With a delay hook set, the hook
    // is called instead, so tests decide when a held request goes on (no real time passes).
    void interruptibleDelay(int64_t ms);
    void stopDelays();
    using DelayHook = std::function<void(int64_t ms)>;
    void setDelayHook(DelayHook hook);

    // The entry pool's version, sent on every encrypted reply; its own lock.
    void setEntryPoolVersion(std::string version)
    {
        std::lock_guard lock(entryVersionMutex_);
        entryPoolVersion_ = std::move(version);
    }
    std::string entryPoolVersion() const
    {
        std::lock_guard lock(entryVersionMutex_);
        return entryPoolVersion_;
    }

    // All below: caller holds mutex().
    std::map<std::string, SessionKey> keys;
    std::map<std::string, KeyOperationRecord> keyOperations; // by idempotency key
    std::map<std::string, IdempotentReply> idempotent; // by device + idempotency key
    std::map<std::string, std::vector<DohRecord>> dohRecords; // normalised host -> records
    std::map<std::string, Json> dohOverrides; // "host/type" -> raw answer
    int64_t keyLifetimeSeconds = 86400;
    // How the next keys are issued, so that tests can hand the client replies it must refuse:
    // a given refresh credential, an AES key of another length, members written over "data".
    struct KeyIssue {
        std::optional<std::string> refreshCredential;
        size_t aesKeyBytes = 32;
        Json dataMembers = Json::object();
    } keyIssue;
    bool tenantDisabled = false;
    DeviceBook devices;

    // Remembers an envelope by its signature and by its key and nonce; false when either was
    // seen within twice the freshness window (a reused nonce under a fresh timestamp has a new
    // signature, and AES-GCM must never see a nonce twice under one key).
    bool rememberEnvelope(const std::string& keyId, const std::string& signature, const std::string& nonce);

    // Consumes and returns the first matching fault rule.
    std::optional<FaultRule> takeFault(const std::string& route, const std::string& operation);
    void addFault(FaultRule r) { faults_.push_back(std::move(r)); }
    void clearFaults() { faults_.clear(); }
    Json faultsJson() const;

    // The request log keeps the newest entries within kLogEntryLimit entries and kLogByteLimit
    // bytes of their compact text.
    static constexpr size_t kLogEntryLimit = 1000;
    static constexpr size_t kLogByteLimit = 4 << 20;
    void log(Json entry);
    Json logJson() const;
    void clearLog();
    size_t logBytes() const { return logBytes_; }

private:
    mutable std::mutex entryVersionMutex_;
    std::string entryPoolVersion_;
    std::string airportId_;
    mutable std::mutex mutex_;
    std::atomic<int64_t> clockOffset_ { 0 };
    std::vector<FaultRule> faults_;
    struct LoggedRequest {
        Json entry;
        size_t bytes = 0;
    };
    std::deque<LoggedRequest> log_;
    size_t logBytes_ = 0;
    int64_t logSeq_ = 0;
    // Envelope identities seen, with the time after which they are forgotten, oldest first.
    std::map<std::string, int64_t> seenEnvelopes_;
    std::deque<std::pair<int64_t, std::string>> envelopeExpiry_;

    std::mutex delayMutex_;
    std::condition_variable delayCv_;
    bool stopping_ = false;
    DelayHook delayHook_;
};

} // namespace devservice
