#pragma once

// The records of the bundle exchange that the client reads itself: the envelope predicates, the
// reply of "user.bundle_runtime_fetch", the service's authoritative kill-switch state and the
// switch a remote clear names. Envelopes stay JSON objects: the client passes them to the core
// unchanged and reads only the keys below. Every reader is lenient in one fixed way: a field of
// the wrong type falls back to its default.

#include "app/runtime/app_error.h"
#include "app/runtime/json.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

// An integer, or a real number truncated to one; none for anything else.
std::optional<qint64> bundleInteger(const Json& value);

namespace BundleEnvelope {

// Kind "kill_switch", an object payload and "engaged" the boolean true.
bool isEngagedKillSwitch(const Json& envelope);
// Kill switches: engaged. Other kinds: "expires_at" absent, not a number, or above nowSeconds.
bool isCurrent(const Json& envelope, qint64 nowSeconds);
// "bundle_id" when it is a text.
std::optional<QString> bundleId(const Json& envelope);
// "payload_kind" when it is a text.
std::optional<QString> kind(const Json& envelope);
// "sequence" when it is an integer (a real truncated) of 0 or more.
std::optional<qint64> sequence(const Json& envelope);
// The sequence, 0 when missing: the journal's sort order.
qint64 sortSequence(const Json& envelope);

} // namespace BundleEnvelope

// The service's own view of the kill switch for this client.
struct KillSwitchState {
    bool engaged = false;
    QSet<QString> evaluatedScopes;
};

struct BundleFetchReply {
    QList<Json> envelopes;
    qint64 nextSinceSeq = 0;
    QMap<QString, qint64> nextSinceSequence;
    QSet<QString> skipped;
    std::optional<KillSwitchState> killSwitchState;

    // Throws BundleException when result is not an object; wrong element types are dropped.
    static BundleFetchReply fromJson(const Json& result, qint64 sentSinceSeq);
};

// The switch that a remote clear names.
struct KillSwitchClearTarget {
    QString switchId;
    qint64 sequence = 0;
    QString scope;
    std::optional<QString> scopeValue;

    bool operator==(const KillSwitchClearTarget&) const = default;
};

class BundleException : public AppError {
public:
    explicit BundleException(const QString& message)
        : AppError(QStringLiteral("bundle"), message)
    {
    }
    QString text() const { return QStringLiteral("BundleException: ") + message(); }
};
