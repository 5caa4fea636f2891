/*
 * Checks and extracts the common parts of a sign-in reply. The two text readers share trimmedText
 * and differ in what absence means: a missing session token throws, a missing refresh credential
 * is an ordinary empty result.
 */
#include "app/auth/auth_replies.h"

#include "app/api/api_errors.h"
#include "app/storage/account_id.h"

namespace {

std::optional<QString> trimmedText(const Json& reply, const char* key)
{
    if (!reply.is_object())
        return std::nullopt;
    const auto it = reply.find(key);
    if (it == reply.end() || !it->is_string())
        return std::nullopt;
    // Trimming comes before the empty test, so " abc " gives "abc" while a text of blanks counts
    // as missing.
    const QString text = toQString(it->get<std::string>()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

QString AuthReplies::parseSessionToken(const Json& reply)
{
    const std::optional<QString> token = trimmedText(reply, "s");
    if (!token)
        throw ApiFormatError(QStringLiteral("authentication response did not contain a session token"));
    return *token;
}

std::optional<QString> AuthReplies::parseRefreshCredential(const Json& reply)
{
    return trimmedText(reply, "refresh_credential");
}

Json AuthReplies::parseAuthUser(const Json& user)
{
    // JSON object keys are always text here, so the malformed-key case cannot arise.
    if (!user.is_object())
        throw ApiFormatError(QStringLiteral("authentication response did not contain user information"));
    // The identity is only tested for here. The user object is returned whole and unchanged.
    if (!accountIdOf(user))
        throw ApiFormatError(QStringLiteral("authentication response did not contain a stable user identity"));
    return user;
}
