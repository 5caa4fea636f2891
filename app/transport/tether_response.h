#pragma once

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

// Request headers in the order they are written; an exact-key duplicate replaces in place.
using HttpHeaders = QList<QPair<QString, QString>>;

// What a request returned. On the socket path header names are lower-cased.
struct TetherResponse {
    int statusCode = 0;
    QString body;
    QMap<QString, QString> headers;
};
