#include "app/startup/desktop_log.h"

#include <QtGlobal>

void desktopLog(const QString &line)
{
    qInfo("%s", qUtf8Printable(line));
}

void consoleLine(const QString &line)
{
    qDebug("%s", qUtf8Printable(line));
}
