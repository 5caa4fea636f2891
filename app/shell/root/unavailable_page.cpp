#include "app/shell/root/unavailable_page.h"

#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QVBoxLayout>

UnavailablePage::UnavailablePage(const QString& key, const QString& title, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(key);
    const AppLocalizations& l = AppLocalizations::of(parent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addStretch(1);
    auto* heading = new ThemedLabel(title, role::of(&AppColors::textPrimary), 20, 600, this);
    heading->setAlignment(Qt::AlignCenter);
    auto* status = new ThemedLabel(l.pageNotAvailableYet(), role::of(&AppColors::textSecondary), 15, 500, this);
    status->setObjectName(key + QStringLiteral("_status"));
    status->setAlignment(Qt::AlignCenter);
    auto* body = new ThemedLabel(l.pageNotInThisBuild(), role::of(&AppColors::textMuted), 13, 400, this);
    body->setAlignment(Qt::AlignCenter);
    body->setWordWrap(true);
    layout->addWidget(heading);
    layout->addSpacing(8);
    layout->addWidget(status);
    layout->addWidget(body);
    layout->addStretch(2);
}
