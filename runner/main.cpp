#include "app/shell/placeholder_window.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora"));
    QWidget *window = createPlaceholderWindow();
    window->show();
    const int status = QApplication::exec();
    delete window;
    return status;
}
