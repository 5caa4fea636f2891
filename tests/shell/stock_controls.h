#pragma once

// Qt's own grey push buttons and check boxes below a window, where the kit's belong: a push
// button that took none of the kit's looks, a check box that is not the kit's switch.

#include "app/shell/kit/app_switch.h"

#include <QCheckBox>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

inline QStringList stockControls(const QWidget& root)
{
    QStringList found;
    for (const QPushButton* button : root.findChildren<QPushButton*>())
        if (!button->property("buttonLook").isValid() || button->styleSheet().isEmpty())
            found << QStringLiteral("button %1 \"%2\"").arg(button->objectName(), button->text());
    for (const QCheckBox* box : root.findChildren<QCheckBox*>())
        if (!qobject_cast<const AppSwitch*>(box))
            found << QStringLiteral("check box %1 \"%2\"").arg(box->objectName(), box->text());
    return found;
}
