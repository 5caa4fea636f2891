#include "app/shell/kit/app_dialog_frame.h"

#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"

#include <QVBoxLayout>

AppDialogFrame::AppDialogFrame(QWidget* content, QWidget* parent)
    : RoundedBox(parent)
{
    setObjectName(QStringLiteral("app_dialog_surface"));
    setFill(role::of(&AppColors::surface));
    setBorder(role::of(&AppColors::border));
    setRadius(24);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addWidget(content);
}

ShownDialog showAppDialog(const QWidget* context, QWidget* content, bool barrierDismissible)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator) {
        delete content;
        return { nullptr, Future<QVariant>::ready(QVariant()) };
    }
    auto* frame = new AppDialogFrame(content);
    frame->setMaximumWidth(560);
    auto* route = new ModalRoute(frame, ModalRoute::kDialogBarrier, barrierDismissible, ModalRoute::centered(40, 24));
    return { route, navigator->pushModal(route) };
}
