#include "app/shell/dialog_keys.h"

#include <QAbstractButton>
#include <QWidget>

namespace {
const char* const kProperty = "dialogAction";

const char* roleName(DialogActionRole role)
{
    return role == DialogActionRole::accept ? "accept" : "reject";
}
} // namespace

void markDialogAction(QWidget* control, DialogActionRole role)
{
    control->setProperty(kProperty, QString::fromLatin1(roleName(role)));
}

QWidget* findDialogAction(const QWidget* root, DialogActionRole role)
{
    if (!root)
        return nullptr;
    const QString wanted = QString::fromLatin1(roleName(role));
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (w->property(kProperty).toString() == wanted && w->isVisibleTo(root) && w->isEnabled())
            return w;
    }
    return nullptr;
}

bool pressDialogControl(QWidget* control)
{
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        if (!button->isEnabled())
            return false;
        button->click();
        return true;
    }
    // The kit's own controls (tap surfaces) take a press through their invokable activate().
    bool pressed = false;
    return QMetaObject::invokeMethod(control, "activate", Qt::DirectConnection, Q_RETURN_ARG(bool, pressed)) && pressed;
}
