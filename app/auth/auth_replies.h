#pragma once

// Readers of the parts every sign-in reply shares: the session token "s", the refresh
// credential and the user object "u". Each failure is an ApiFormatError with the text the
// screens show unchanged.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

class AuthReplies {
public:
    // "s" trimmed; "authentication response did not contain a session token" otherwise.
    static QString parseSessionToken(const Json& reply);
    // "refresh_credential" trimmed when it is a non-empty text, else none.
    static std::optional<QString> parseRefreshCredential(const Json& reply);
    // The user object, which must name a stable account identity.
    static Json parseAuthUser(const Json& user);
};
