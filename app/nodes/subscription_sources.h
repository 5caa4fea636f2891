#pragma once

// Subscription sources (raw content, a single share link, a token or a download URL), the
// cache identity of a source, token masking for logs, the node filter every parse applies,
// and the parse a subscription worker runs. Pure functions; none of them throws.

#include "app/nodes/server_node.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

inline constexpr char kRawSubscriptionPrefix[] = "tarn-v2-raw://";
inline constexpr char subscriptionUserAgent[] = "ClashForWindows/0.20.39";

bool isShareLink(const QString& text);
// "raw", "protocol", "token" or "url".
QString classifySubscriptionSource(const QString& text);
QString subscriptionFormatParam(const QString& text);
QString clientFormatOf(const QString& userAgent);
QString buildSubscriptionUrl(const QString& text, const QString& kind);

class SubscriptionCacheKey {
public:
    // airportId is the current airport (the default tenant when none is set).
    static SubscriptionCacheKey forSource(const QString& text, const QString& airportId);
    const QString& identity() const { return m_identity; }
    QString shortForm() const { return m_identity.left(24); }
    bool operator==(const SubscriptionCacheKey& other) const { return m_identity == other.m_identity; }

private:
    explicit SubscriptionCacheKey(QString identity)
        : m_identity(std::move(identity))
    {
    }
    QString m_identity;
};

// An http(s) URL for the log with its token (a "token" parameter, the segment after "link")
// as "***"; anything else (raw content, a share link) only as its length.
QString maskToken(const QString& text);

// Whether a source may be written to the preferences: only a plain HTTPS URL with a host, no
// user information and no secret in it (never raw content or a share link).
bool isPersistableSubscriptionUrl(const QString& source);
// A URL that carries a secret: a path of the form .../link/<code>..., a credential-like query
// parameter, or a text that does not parse.
bool isSensitiveSubscriptionUrl(const QString& url);

bool isInfoNode(const ServerNode& node);
// True when the node is dropped; unsupported protocols are reported through log.
using NodeLogSink = std::function<void(const QString& line)>;
bool dropUnsupportedNode(const ServerNode& node, const NodeLogSink& log);

// Clash document or share links, filtered; drop messages go to log.
QList<ServerNode> parseSubscriptionContent(const QString& text, const NodeLogSink& log);
// The worker's form: drop messages go to the console hook.
QList<ServerNode> parseContentForWorker(const QString& text);

bool parseLooseBool(const Json* value);

enum class SubscriptionAccessReason { expired, quotaExceeded };
// From a "user.sub" reply: expired, over quota, or nullopt when neither.
std::optional<SubscriptionAccessReason> subscriptionAccessProblem(const Json& reply);
