#include "app/shell/placeholder_window.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

QWidget *createPlaceholderWindow()
{
    auto *window = new QWidget;
    window->setObjectName(QStringLiteral("main_window"));
    window->setWindowTitle(QStringLiteral("Velmora"));
    window->resize(1280, 720);
    auto *layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(QStringLiteral("Velmora"), window), 0, Qt::AlignCenter);
    return window;
}
