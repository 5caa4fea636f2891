#pragma once

// The failures of the rule-set service. Each what() is the text the logs show; the screens word
// the ones that carry a kind (a blocked connect, a refused edit) from the text table.

#include "app/api/rule_subscription_exception.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_refusal.h"
#include "app/runtime/app_error.h"

#include <QList>

#include <string>

// A refusal of the service (codes 4201-4299) is the API facade's RuleSubscriptionException.

// An operation outlived the account or airport it began under; callers drop their work.
class RuleSubscriptionScopeChanged : public AppError {
public:
    RuleSubscriptionScopeChanged()
        : AppError(QStringLiteral("rule_subscription_scope_changed"),
            QStringLiteral("Rule subscription operation discarded because its account or airport changed."))
        , m_text(message().toStdString())
    {
    }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// The rules a connect needs are missing or unusable: the connect fails rather than run
// without them. The screens word the reason; message() is its English diagnostic.
class RuleSubscriptionConnectBlocked : public AppError {
public:
    enum class Reason {
        metadataNotLoaded, // the tenant's rule groups are not known yet
        loadTimedOut, // the groups' rules did not load in time
        contentUnusable, // a group's content failed its integrity check or did not parse
        blockingGroupUnavailable, // a blocking group (groupName) has no usable rules
    };

    explicit RuleSubscriptionConnectBlocked(Reason reason, const QString& groupName = {})
        : AppError(QStringLiteral("rule_subscription_connect_blocked"), diagnosticText(reason, groupName))
        , m_reason(reason)
        , m_groupName(groupName)
        , m_text((QStringLiteral("RuleSubscriptionConnectBlocked: ") + message()).toStdString())
    {
    }
    Reason reason() const noexcept { return m_reason; }
    const QString& groupName() const noexcept { return m_groupName; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    static QString diagnosticText(Reason reason, const QString& groupName)
    {
        switch (reason) {
        case Reason::metadataNotLoaded:
            return QStringLiteral("rule metadata not loaded yet; the connection cannot be made safely");
        case Reason::loadTimedOut:
            return QStringLiteral("rule subscriptions did not load in time; the connection was cancelled");
        case Reason::contentUnusable:
            return QStringLiteral("rule subscription integrity check or parsing failed");
        case Reason::blockingGroupUnavailable:
            return QStringLiteral("blocking rules \"") + groupName + QStringLiteral("\" unavailable; the connection was cancelled");
        }
        return QStringLiteral("rule subscriptions unavailable");
    }

    Reason m_reason;
    QString m_groupName;
    std::string m_text;
};

// A locally imported group cannot become a group on the service.
class RuleSubscriptionCloudUnsupported : public AppError {
public:
    explicit RuleSubscriptionCloudUnsupported(const QString& message)
        : AppError(QStringLiteral("rule_subscription_cloud_unsupported"), message)
        , m_text(message.toStdString())
    {
    }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// A rule and why the service would refuse it.
struct RuleHostRefusal {
    QString host;
    RuleRefusal refusal;
    bool operator==(const RuleHostRefusal&) const = default;
};

// An edit or a file import that changed nothing because no rule in it could be used where it
// has to be; the rule pages word the kind, with the first three refused rules.
class RuleEditRefused : public RuleFormatError {
public:
    enum class Kind {
        noneSupported, // an edit whose rules this device cannot use
        unusableAnywhere, // an edit whose rules neither this device nor the service can use
        fileNoLocalRules, // a file without a rule this device can use
        fileUnusableAnywhere, // a file whose rules neither this device nor the service can use
        fileNoCloudRules, // a file without a rule the service takes
        fileLocalOnly, // a file whose rules only work on this device
    };

    explicit RuleEditRefused(Kind kind, QList<RuleHostRefusal> hosts = {});

    Kind kind() const noexcept { return m_kind; }
    const QList<RuleHostRefusal>& hosts() const noexcept { return m_hosts; }

private:
    Kind m_kind;
    QList<RuleHostRefusal> m_hosts;
};

// A reorder stopped at its first failed update; message() names that failure.
class RuleOrderNotSavedException : public AppError {
public:
    explicit RuleOrderNotSavedException(const QString& firstFailure)
        : AppError(QStringLiteral("rule_order_not_saved"), QStringLiteral("Rule subscription order was not fully saved: ") + firstFailure)
        , m_text(message().toStdString())
    {
    }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

#include "app/routing/rule_sets/rule_subscription_enums.h"

#include <exception>
#include <optional>

// The operation stopped because its account, airport or session changed.
bool isScopeChange(const std::exception_ptr& error);

// The service's numeric code behind an error: a refusal's own code, else the first group of
// three to five digits in parentheses in its text ("EncryptedHttpException(1004): ...").
std::optional<int> serviceErrorCode(const std::exception_ptr& error);
// Whether the service answered that it does not know the operation (code 1004).
bool isUnknownOperation(const std::exception_ptr& error);
// cloudUnsupported for a refusal of the group or an operation the service does not know yet.
LocalRuleDraftSyncState uploadSyncStateFor(const std::exception_ptr& error);
// The text an error is logged with.
QString ruleErrorText(const std::exception_ptr& error);
