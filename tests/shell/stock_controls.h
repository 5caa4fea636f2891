#pragma once

// Qt's own grey controls below a window, where the kit's belong: a push button that took none
// of the kit's looks, a check box that is not the kit's switch, a line edit that is not the
// kit's text field, a multi-line text box without the kit's input look.

#include "app/shell/kit/app_switch.h"
#include "app/shell/kit/app_text_field.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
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
    for (const QLineEdit* field : root.findChildren<QLineEdit*>())
        if (!qobject_cast<const AppTextField*>(field))
            found << QStringLiteral("line edit %1").arg(field->objectName());
    for (const QPlainTextEdit* box : root.findChildren<QPlainTextEdit*>())
        if (!box->property("kitInputColors").toBool())
            found << QStringLiteral("text box %1").arg(box->objectName());
    return found;
}
