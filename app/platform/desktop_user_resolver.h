#pragma once

// The user whose desktop settings the proxy code changes. A client running as that user
// needs no one (commands run directly); one started elevated through pkexec or sudo
// (root, for TUN) runs the desktop's tools as the user who started it.
//
// Threads: any.

#include <QString>

#include <optional>

struct DesktopUser {
    QString name;
    uint uid = 0;
    bool sudoAvailable = false;
};

class DesktopUserResolver {
public:
    virtual ~DesktopUserResolver() = default;
    // None when commands should run as the current user; throws when the user who started
    // an elevated client cannot be found.
    virtual std::optional<DesktopUser> resolve() const = 0;

    static const DesktopUserResolver& system();
};
