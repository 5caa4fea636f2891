#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// A response as framed off the wire: header names lower-cased.
struct RawResponse {
    int status = 0;
    QMap<QString, QString> headers;
    QByteArray body;
    bool keepAlive = false;
};
