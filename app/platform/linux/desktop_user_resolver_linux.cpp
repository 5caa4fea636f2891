/*
 * Finds the desktop user on whose behalf a root process was started through pkexec or sudo. It
 * answers none when the process is not root or neither tool left a uid, and throws
 * desktop_user_unknown when a uid is there but leads to no account.
 */
#include "app/platform/desktop_user_resolver.h"

#include "app/runtime/app_error.h"

#include <QStandardPaths>

#include <pwd.h>
#include <unistd.h>

namespace {

class LinuxDesktopUserResolver final : public DesktopUserResolver {
public:
    std::optional<DesktopUser> resolve() const override
    {
        if (geteuid() != 0)
            return std::nullopt;
        // pkexec and sudo say who asked for the elevation.
        QByteArray uidText = qgetenv("PKEXEC_UID");
        // PKEXEC_UID wins when both are set; SUDO_UID is read only if the first is unset or empty.
        if (uidText.isEmpty())
            uidText = qgetenv("SUDO_UID");
        if (uidText.isEmpty())
            return std::nullopt;
        bool ok = false;
        const uint uid = uidText.toUInt(&ok);
        // Root as the invoking user is refused like text that is not a number.
        if (!ok || uid == 0)
            throw AppError(
                QStringLiteral("desktop_user_unknown"), QStringLiteral("unreadable invoking uid ") + QString::fromLatin1(uidText));
        struct passwd entry { };
        struct passwd* found = nullptr;
        QByteArray buffer(16384, '\0');
        // A uid without an account returns 0 and leaves found null, so both are checked. The
        // strings of entry live in buffer, which must outlast the copy of pw_name below.
        if (getpwuid_r(uid, &entry, buffer.data(), static_cast<size_t>(buffer.size()), &found) != 0 || !found)
            throw AppError(QStringLiteral("desktop_user_unknown"), QStringLiteral("no account for uid ") + QString::number(uid));
        return DesktopUser { QString::fromLocal8Bit(found->pw_name), uid,
            !QStandardPaths::findExecutable(QStringLiteral("sudo")).isEmpty() };
    }
};

} // namespace

const DesktopUserResolver& DesktopUserResolver::system()
{
    static LinuxDesktopUserResolver resolver;
    return resolver;
}
