#include "app/shell/kit/confirm_dialog.h"

#include "app/shell/dialog_keys.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/modal_route.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

ConfirmDialog::ConfirmDialog(char32_t icon, const QString& title, const QString& message, const QString& confirmLabel,
    const QString& cancelLabel, bool destructive, std::function<void(bool)> onResult, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("confirm_dialog"));
    // Wide enough for a short question to read on one line and for both buttons' labels; the
    // dialog's placement still keeps it inside the window.
    setMinimumWidth(kMinimumWidth);
    QRgb AppColors::*tone = destructive ? &AppColors::danger : &AppColors::info;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* badge = new RoundedBox(this);
    badge->setObjectName(QStringLiteral("confirm_dialog_badge"));
    badge->setFixedSize(64, 64);
    badge->setRadius(32);
    badge->setFill(role::atPercent(tone, 10));
    badge->setBorder(role::atPercent(tone, 35));
    auto* badgeLayout = new QVBoxLayout(badge);
    badgeLayout->addWidget(new IconView(icon, 28, role::of(tone), badge), 0, Qt::AlignCenter);
    column->addWidget(badge, 0, Qt::AlignHCenter);
    column->addSpacing(20);

    auto* titleLabel = new ThemedLabel(title, role::of(&AppColors::textPrimary), 20, 700, this);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(true);
    column->addWidget(titleLabel);
    column->addSpacing(12);
    auto* messageLabel = new ThemedLabel(message, role::of(&AppColors::textSecondary), 14, 400, this);
    messageLabel->setAlignment(Qt::AlignCenter);
    messageLabel->setWordWrap(true);
    column->addWidget(messageLabel);
    column->addSpacing(24);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* cancel = new DialogActionButton(
        cancelLabel, [onResult] { onResult(false); }, false, false, this);
    cancel->setObjectName(QStringLiteral("confirm_dialog_cancel"));
    markDialogAction(cancel, DialogActionRole::reject);
    auto* confirm = new DialogActionButton(
        confirmLabel, [onResult] { onResult(true); }, true, destructive, this);
    confirm->setObjectName(QStringLiteral("confirm_dialog_confirm"));
    row->addWidget(cancel, 1);
    row->addWidget(confirm, 1);
    column->addLayout(row);
}

Future<std::optional<bool>> showConfirmDialog(const QWidget* context, const QString& title, const QString& message, char32_t icon,
    const QString& confirmLabel, const QString& cancelLabel, bool destructive)
{
    auto route = std::make_shared<QPointer<ModalRoute>>();
    auto* dialog = new ConfirmDialog(icon, title, message, confirmLabel, cancelLabel, destructive, [route](bool confirmed) {
        if (*route)
            (*route)->close(confirmed);
    });
    ShownDialog shown = showAppDialog(context, dialog);
    *route = shown.route;
    Completer<std::optional<bool>> done;
    shown.result.onReady([result = shown.result, done]() mutable {
        const QVariant value = result.result();
        done.complete(value.isValid() ? std::optional<bool>(value.toBool()) : std::nullopt);
    });
    return done.future();
}
