#pragma once

// The network side of the entry pool's exchange with the service: the context every
// request carries ("entry-network@1") and the section in which the service says how it sees
// the client's network. The predicates decide whether a reply may change what the client
// does (usable) and whether it carries a hint for the user (showable).

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct EntryNetworkRequest {
    QString requestId;
    bool tunnelActive = true;
    bool recheck = false;

    Json toJson() const;
};

enum class EntryNetworkSourceRegion { mainlandCn, nonMainlandCn, unknown };
enum class EntryNetworkObservation { fresh, retained, unavailable, unknown };

QString entryNetworkObservationName(EntryNetworkObservation observation);

struct EntryNetworkReply {
    std::optional<QString> requestId;
    std::optional<bool> policyEnabled;
    bool policyPresent = false;
    EntryNetworkSourceRegion sourceRegion = EntryNetworkSourceRegion::unknown;
    EntryNetworkObservation observation = EntryNetworkObservation::unknown;
    std::optional<QString> reason;
    bool reasonValid = true;
    std::optional<QString> hintKey;
    bool hintValid = true;

    bool isComplete() const;
    bool matchesRequest(const EntryNetworkRequest& request) const;
    bool isUsableFor(const EntryNetworkRequest& request) const;
    bool hasShowableHint() const;
    Json toJson() const;

    bool operator==(const EntryNetworkReply&) const = default;
};

// 1 to 64 characters of letters, digits, ".", "_" and "-".
bool isEntryRequestId(const QString& text);
// 1 to 128 characters, each from space to "~".
bool isEntryHintKey(const QString& text);

// The reply's network section ("ext"."network", else "ext"."page"."network"), or none.
std::optional<EntryNetworkReply> parseEntryNetworkReply(const Json& reply);
bool hasEntryNetworkSection(const Json& reply);

// "entry-" + the time in microseconds in base 36 + "-" + counter in base 36, at most 64 characters.
QString entryRequestId(qint64 nowMicros, quint64 counter);
