#pragma once

// The errors of the service API client.

#include "app/runtime/app_error.h"
#include "app/transport/reply_format_error.h"

#include <string>

// An operation of the API client that cannot go on in the current state; the message says why.
class ApiStateError : public AppError {
public:
    explicit ApiStateError(const QString& message)
        : AppError(QStringLiteral("api_state"), message)
    {
    }
};

// A stored or received record of the API client that does not have its format: the one
// format error the transport raises for replies as well.
using ApiFormatError = ReplyFormatError;

// The tenant or the signed-in session changed while an authenticated request was running; its
// reply is dropped.
class RequestScopeChanged : public AppError {
public:
    RequestScopeChanged()
        : AppError(QStringLiteral("request_scope_changed"),
            QStringLiteral("Authenticated request discarded because its account or airport changed."))
        , m_text(message().toStdString())
    {
    }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// The generation-3 contract, route or reply was refused; reasonCode says why.
class ProviderV3ContractIncompatibility : public AppError {
public:
    explicit ProviderV3ContractIncompatibility(const QString& reasonCode)
        : AppError(QStringLiteral("provider_v3_contract_incompatibility"), reasonCode)
        , m_text(QStringLiteral("ProviderV3ContractIncompatibility(%1)").arg(reasonCode).toStdString())
    {
    }
    const QString& reasonCode() const noexcept { return message(); }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};
