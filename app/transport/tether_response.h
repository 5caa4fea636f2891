#pragma once

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

// Request headers in the order they are written; an exact-key duplicate replaces in place.
using HttpHeaders = QList<QPair<QString, QString>>;

// Sets a header: replaces the value of an exact-key match in place, else appends it.
inline void putHeader(HttpHeaders& headers, const QString& name, const QString& value)
{
    for (auto& header : headers) {
        if (header.first == name) {
            header.second = value;
            return;
        }
    }
    headers.append({ name, value });
}

// What a request returned. On the socket path header names are lower-cased.
struct TetherResponse {
    int statusCode = 0;
    QString body;
    QMap<QString, QString> headers;
};
