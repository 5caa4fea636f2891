#pragma once

// The failures of the rule-set service. Each what() is the text the logs and screens show.

#include "app/api/rule_subscription_exception.h"
#include "app/runtime/app_error.h"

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
// without them. message() is shown to the user.
class RuleSubscriptionConnectBlocked : public AppError {
public:
    explicit RuleSubscriptionConnectBlocked(const QString& message)
        : AppError(QStringLiteral("rule_subscription_connect_blocked"), message)
        , m_text(message.toStdString())
    {
    }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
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
