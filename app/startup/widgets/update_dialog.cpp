#include "app/startup/widgets/update_dialog.h"

#include "app/diagnostics/secure_logger.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/user_visible_error.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/modal_route.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/app_fonts.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

UpdateDialog::UpdateDialog(const UpdateInfo& info, std::function<void()> onLater, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("update_dialog_surface"));
    setMaximumWidth(400);
    const AppLocalizations& texts = AppLocalizations::of(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    auto* title = new QLabel(texts.newVersionAvailable(), this);
    title->setObjectName(QStringLiteral("update_dialog_title"));
    title->setFont(appFont(20, 700));
    auto* version = new QLabel(QStringLiteral("v") + info.latestVersion, this);
    version->setObjectName(QStringLiteral("update_dialog_version"));
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(version, 0, Qt::AlignHCenter);
    if (info.force) {
        auto* badge = new QLabel(texts.updateRequired(), this);
        badge->setObjectName(QStringLiteral("update_dialog_required"));
        layout->addWidget(badge, 0, Qt::AlignHCenter);
    }
    if (!info.releaseNotes.isEmpty()) {
        auto* notes = new QLabel(info.releaseNotes);
        notes->setObjectName(QStringLiteral("update_dialog_notes"));
        notes->setWordWrap(true);
        auto* scroll = new QScrollArea(this);
        scroll->setWidget(notes);
        scroll->setWidgetResizable(true);
        scroll->setMaximumHeight(160);
        scroll->setFrameShape(QFrame::NoFrame);
        layout->addWidget(scroll);
    }
    for (int i = 0; i < info.links.size(); ++i) {
        const UpdateDownloadLink link = info.links.at(i);
        auto* button = new QPushButton(link.name, this);
        button->setObjectName(QStringLiteral("update_download_%1").arg(i));
        button->setProperty("recommended", i == 0); // the first link is the filled button
        button->setFlat(i != 0);
        button->setMinimumHeight(44);
        connect(button, &QPushButton::clicked, this, [this, url = link.url] { openDownloadLink(this, url); });
        layout->addWidget(button);
    }
    if (!info.force) {
        auto* later = new QPushButton(texts.later(), this);
        later->setObjectName(QStringLiteral("update_later"));
        later->setFlat(true);
        connect(later, &QPushButton::clicked, this, [onLater] {
            if (onLater)
                onLater();
        });
        layout->addWidget(later);
    }
}

Future<void> showUpdateDialog(const QWidget* context, std::function<void()> onSkip, const UpdateInfo& info)
{
    if (info.force && info.links.isEmpty()) {
        appLog(QStringLiteral(
            "[UpdateDialog] force_update=true but download_urls is empty, skipping dialog to avoid a dead-end unclosable modal"));
        return Future<void>::ready();
    }
    auto route = std::make_shared<QPointer<ModalRoute>>();
    auto* dialog = new UpdateDialog(info, [route, onSkip] {
        if (onSkip)
            onSkip();
        if (*route)
            (*route)->close();
    });
    const ShownDialog shown = showAppDialog(context, dialog, !info.force);
    *route = shown.route;
    Completer<void> closed;
    shown.result.onReady([closed]() mutable { closed.complete(); });
    return closed.future();
}

bool isDownloadLinkAccepted(const QString& url)
{
    return parseDownloadUri(url).has_value();
}

void openDownloadLink(const QWidget* context, const QString& url, const std::function<bool(const QUrl&)>& openUrl)
{
    const std::optional<QUrl> parsed = parseDownloadUri(url);
    if (!parsed) {
        if (context)
            showErrorToast(context, zhOrEn(QStringLiteral("下载链接无效"), QStringLiteral("The download link is invalid.")));
        return;
    }
    bool opened = false;
    try {
        opened = openUrl ? openUrl(*parsed) : QDesktopServices::openUrl(*parsed);
    } catch (...) {
        opened = false;
    }
    if (!opened && context)
        showErrorToast(context, zhOrEn(QStringLiteral("无法打开下载链接"), QStringLiteral("Could not open the download link.")));
}
