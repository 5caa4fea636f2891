#pragma once

// The prompt for a newer build: its version, a "required" badge when forced, the release
// notes, one download button per link (the first filled, the others outlined) and, unless
// forced, "Later". A download button opens the link in the browser and leaves the dialog
// open; a forced dialog cannot be dismissed. Keys: "update_dialog_surface",
// "update_download_<n>" (from 0), "update_later".

#include "app/runtime/future.h"
#include "app/startup/update_info.h"

#include <QWidget>

#include <functional>

class UpdateDialog : public QWidget {
    Q_OBJECT
public:
    UpdateDialog(const UpdateInfo& info, std::function<void()> onLater, QWidget* parent = nullptr);
};

// Completes when the dialog closes; a forced update without links shows nothing.
Future<void> showUpdateDialog(const QWidget* context, std::function<void()> onSkip, const UpdateInfo& info);

// Opens a download link in the browser after checking it again; an invalid link or one the
// system cannot open shows an error toast.
// The screens' download-link check, which the update service applies to a reply's links.
bool isDownloadLinkAccepted(const QString& url);
void openDownloadLink(const QWidget* context, const QString& url, const std::function<bool(const QUrl&)>& openUrl = {});
