#include "app/support/screens/content_link.h"

#include <QDesktopServices>

namespace {

UrlLauncher& launcherSlot()
{
    static UrlLauncher launcher;
    return launcher;
}

} // namespace

bool openContentLink(const std::optional<QString>& target)
{
    if (!target || target->isEmpty())
        return false;
    const QUrl url(*target, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto"))
        return false;
    const UrlLauncher& launcher = launcherSlot();
    // Not awaited: what the handler answers changes nothing here.
    if (launcher)
        launcher(url);
    else
        QDesktopServices::openUrl(url);
    return true;
}

UrlLauncher setContentLinkLauncher(UrlLauncher launcher)
{
    UrlLauncher previous = std::move(launcherSlot());
    launcherSlot() = std::move(launcher);
    return previous;
}
