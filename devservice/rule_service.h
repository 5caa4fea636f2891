#pragma once

// The rule side of the service: the airport's routing-rules pack, served as a "twrb-v1"
// manifest with its blob or inline as lists; the rule-set subscriptions of each account with
// their entries and content blobs (each account starts with one upstream subscription); the
// airport default groups; the quotas; and the test control over all of it. Every query needs a
// live session, which names the account. Formats are in README.md.
//
// Threads: server threads; one mutex guards the books.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>

#include "devservice/operation_registry.h"
#include "devservice/rule_source_parser.h"
#include "devservice/service_state.h"
#include "devservice/session_registry.h"

namespace devservice {

// The six lists of a TWRB blob, in the order of the format.
struct RuleLists {
    std::string version;
    std::string airportId;
    int64_t fetchedAt = 0;
    std::vector<std::string> directDomains, directIps, blockDomains, proxyDomains, blockIps, proxyIps;
};

// devservice's own TWRB writer (version 2 only when an IP list of block or proxy is used).
std::string encodeTwrb(const RuleLists& lists);

class RuleService {
public:
    static constexpr int kMaxSubscriptions = 5;
    static constexpr int64_t kMaxEntries = 500000;
    static constexpr int kQuotaCode = 4203;
    static constexpr int kInvalidEntryCode = 4202;
    static constexpr int kUnknownSubscriptionCode = 4204;
    static constexpr int kNotEditableCode = 4205;
    static constexpr int kNotDeletableCode = 4206;

    RuleService(ServiceState& state, const SessionRegistry& sessions, std::string apiOrigin);

    void registerOperations(OperationRegistry& registry);
    // GET "/api/v3/client/rules/routing/..." and ".../rules/subscription/...".
    void installRoutes(httplib::Server& api);
    // "/control/rules".
    void installControl(httplib::Server& control);

private:
    struct Entry {
        std::string host;
        std::string action; // "direct", "proxy", "block"
    };
    struct Subscription {
        Json record;
        std::vector<Entry> entries;
    };
    // A rule source a subscription URL serves, as the test control seeded it.
    struct RuleSource {
        std::string content;
        std::string recommendedAction;
    };
    struct HeldPreview {
        std::string url;
        ParsedRuleSource parsed;
        int64_t sizeBytes = 0;
    };
    struct Book {
        std::vector<Subscription> subscriptions;
        std::map<std::string, bool> defaultGroupEnabled;
        std::map<std::string, std::string> createdByOperation; // operation id -> subscription id
        std::set<std::string> appliedOperations;
        std::map<std::string, HeldPreview> previews; // preview id -> the parsed source
    };
    struct PackSettings {
        RuleLists lists;
        std::string mode = "twrb-v1"; // or "json"
        bool includeInline = false;
        bool withoutDigest = false;
        std::string blobFault; // "", "tamper", "header_digest", "status_500"
    };

    using Handler = OperationResult (RuleService::*)(const OperationContext&, Book&);
    OperationResult routingRules(const OperationContext& ctx, Book& book);
    OperationResult listSubscriptions(const OperationContext& ctx, Book& book);
    OperationResult updateEntries(const OperationContext& ctx, Book& book);
    OperationResult createFromEntries(const OperationContext& ctx, Book& book);
    OperationResult removeSubscription(const OperationContext& ctx, Book& book);
    OperationResult previewEntries(const OperationContext& ctx, Book& book);
    OperationResult previewSubscription(const OperationContext& ctx, Book& book);
    OperationResult addSubscription(const OperationContext& ctx, Book& book);
    OperationResult updateSubscription(const OperationContext& ctx, Book& book);
    OperationResult setDefaultGroupEnabled(const OperationContext& ctx, Book& book);
    OperationResult listEntries(const OperationContext& ctx, Book& book);
    // detail actions
    OperationResult refreshSubscriptions(const OperationContext& ctx, Book& book);
    OperationResult forkSubscription(const OperationContext& ctx, Book& book);
    OperationResult forkDefaultGroup(const OperationContext& ctx, Book& book);
    Json listReply(Book& book);

    void serveBlob(const httplib::Request& req, httplib::Response& res, const std::string& kind, const std::string& name);
    Book& bookOf(const std::string& account);
    std::string packBlob() const;
    std::string packDigest() const;
    std::string packPath() const;
    Json defaultGroups(Book& book);
    RuleLists groupLists(const std::string& groupId) const;
    void refresh(Subscription& s);
    static std::string contentBlob(const std::vector<Entry>& entries, const std::string& id);
    int64_t entryTotal(const Book& book) const;

    ServiceState& state_;
    const SessionRegistry& sessions_;
    std::string origin_;
    std::mutex mutex_;
    std::map<std::string, Book> books_;
    std::map<std::string, std::string> blobs_; // digest -> bytes, every content ever served
    PackSettings pack_;
    bool unsupported_ = false;
    // detail actions: upstream content waiting for the next refresh, by group id; a fork that
    // loses IP rules; a default-group fork answered without an id.
    std::map<std::string, std::vector<Entry>> upstream_;
    bool forkDropsIpRules_ = false;
    bool forkDefaultEmptyId_ = false;
    bool previewUnsupported_ = false;
    std::map<std::string, RuleSource> sources_; // URL -> what it serves
    Json addRequests_ = Json::array();
    int64_t next_ = 1;
};

} // namespace devservice
