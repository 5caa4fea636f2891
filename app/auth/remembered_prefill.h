#pragma once

// What the sign-in screen writes into its fields from a remembered login: nothing at all
// when the typed address is another one; otherwise only the empty fields, and the box.

#include "app/auth/remembered_credentials.h"

#include <QString>

#include <optional>

struct RememberedPrefill {
    bool apply = false;
    std::optional<QString> email; // written into the e-mail field
    std::optional<QString> password; // written into the password field
    bool tickRemember = false;

    static RememberedPrefill plan(const RememberedLogin& remembered, const QString& typedEmail, const QString& typedPassword);
};
