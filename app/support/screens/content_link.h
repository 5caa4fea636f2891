#pragma once

// Opens a link tapped in a notice: only http, https and mailto targets, through the desktop's
// URL handler. Anything else (another scheme, a relative target, a text that is no URL) does
// nothing.
//
// Threads: main thread.

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

using UrlLauncher = std::function<bool(const QUrl&)>;

// Whether the target was handed to the launcher.
bool openContentLink(const std::optional<QString>& target);

// Replaces the desktop's URL handler (QDesktopServices::openUrl); an empty one restores it.
// Returns the previous launcher. For tests.
UrlLauncher setContentLinkLauncher(UrlLauncher launcher);
