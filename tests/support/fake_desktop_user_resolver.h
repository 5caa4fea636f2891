#pragma once

#include "app/platform/desktop_user_resolver.h"
#include "app/runtime/app_error.h"

// The desktop user as a test decides it: none, a given user, or a failure.
class FakeDesktopUserResolver : public DesktopUserResolver {
public:
    std::optional<DesktopUser> resolve() const override
    {
        ++calls;
        if (fails)
            throw AppError(QStringLiteral("desktop_user_unknown"), QStringLiteral("no account for uid 1234"));
        return user;
    }

    std::optional<DesktopUser> user;
    bool fails = false;
    mutable int calls = 0;
};
