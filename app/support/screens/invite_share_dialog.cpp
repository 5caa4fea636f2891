#include "app/support/screens/invite_share_dialog.h"

#include "app/auth/qr/screens/qr_code_view.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/modal_route.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace InviteShareDialog {

namespace {
constexpr char32_t kCloseIcon = 0xE16A;
constexpr int kQrSize = 200;
} // namespace

void open(QWidget* context, const QString& inviteLink)
{
    const AppLocalizations& l = AppLocalizations::of(context);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("invite_share_dialog"));
    content->setMaximumWidth(420);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->addWidget(new ThemedLabel(l.shareInviteLink(), role::of(&AppColors::textPrimary), 18, 700, content), 1);
    auto shown = std::make_shared<QPointer<ModalRoute>>();
    TapSurface::Options closeOptions;
    closeOptions.onTap = [shown] {
        if (*shown)
            (*shown)->close();
    };
    closeOptions.semanticLabel = l.closeDialog();
    closeOptions.minimumSize = 48;
    auto* close = new TapSurface(new IconView(kCloseIcon, 22, role::of(&AppColors::textSecondary)), closeOptions, content);
    close->setObjectName(QStringLiteral("invite_qr_close_button"));
    close->setToolTip(l.closeDialog());
    header->addWidget(close);
    column->addLayout(header);
    column->addSpacing(24);

    auto* qrBox = new RoundedBox(content);
    qrBox->setRadius(16);
    qrBox->setFill(role::fixed(0xFFFFFFFF));
    auto* qrLayout = new QVBoxLayout(qrBox);
    qrLayout->setContentsMargins(16, 16, 16, 16);
    auto* qr = new QrCodeView(inviteLink, kQrSize, QrCodeView::Correction::medium, qrBox);
    qr->setObjectName(QStringLiteral("invite_share_qr"));
    qrLayout->addWidget(qr, 0, Qt::AlignCenter);
    column->addWidget(qrBox, 0, Qt::AlignHCenter);
    column->addSpacing(16);

    auto* hint = new ThemedLabel(l.inviteStepFriendRegisters(), role::of(&AppColors::textSecondary), 14, 400, content);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    column->addWidget(hint);
    column->addSpacing(20);

    auto* copy = new QPushButton(l.copyLink(), content);
    copy->setObjectName(QStringLiteral("invite_copy_link_button"));
    copy->setMinimumHeight(46);
    applyButtonLook(copy, ButtonLook::outlined);
    const QPointer<QWidget> toastContext(context);
    QObject::connect(copy, &QPushButton::clicked, content, [shown, inviteLink, toastContext] {
        QGuiApplication::clipboard()->setText(inviteLink);
        if (*shown)
            (*shown)->close();
        if (toastContext)
            showSuccessToast(toastContext, AppLocalizations::of(toastContext).copiedToClipboard());
    });
    column->addWidget(copy);

    const ShownDialog dialog = showAppDialog(context, content);
    *shown = dialog.route;
}

} // namespace InviteShareDialog
