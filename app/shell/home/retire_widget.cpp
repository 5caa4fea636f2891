#include "app/shell/home/retire_widget.h"

#include <QWidget>

void retireWidget(QWidget* widget)
{
    if (!widget)
        return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}
