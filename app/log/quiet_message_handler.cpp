#include "app/log/quiet_message_handler.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>

namespace {

void handle(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtFatalMsg)
        return;
    std::fputs(message.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
}

} // namespace

void QuietMessageHandler::install()
{
    qInstallMessageHandler(&handle);
}
