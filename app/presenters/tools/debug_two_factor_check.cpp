#include "app/presenters/tools/debug_two_factor_check.h"

#include "app/api/query_client.h"
#include "app/runtime/app_error.h"

QCoro::Task<DebugTokenGrant> verifyDebugTwoFactor(QueryClient& query, QString code)
{
    code = code.trimmed();
    if (code.size() != 6)
        throw ArgumentError(QStringLiteral("code"), QStringLiteral("code is required"));
    Json params = Json::object();
    params["code"] = toJson(code);
    QCoro::Task<Json> call = query.query(QStringLiteral("airport.2fa_verify"), std::move(params));
    const Json reply = co_await std::move(call);
    if (reply.is_object() && reply.contains("debug_token") && !reply["debug_token"].is_string() && !reply["debug_token"].is_null())
        throw AppError(QStringLiteral("invalid_reply"), QStringLiteral("airport.2fa_verify: debug_token is not a text"));
    co_return DebugTokenGrant::fromReply(reply);
}
