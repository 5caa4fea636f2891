#pragma once

#include "app/runtime/json.h"

#include <QFile>
#include <QString>

// A known-answer file below tests/vectors/ (the test target defines VELMORA_VECTORS_DIR), parsed; an empty object when it cannot be read
// (the tests then fail on the missing cases).
inline Json loadVectors(const QString& relative)
{
    QFile file(QStringLiteral(VELMORA_VECTORS_DIR "/") + relative);
    if (!file.open(QIODevice::ReadOnly))
        return Json::object();
    return parseJson(file.readAll()).value_or(Json::object());
}

inline QByteArray hexBytes(const Json& value)
{
    return QByteArray::fromHex(QByteArray::fromStdString(value.get<std::string>()));
}

inline QString text(const Json& value)
{
    return QString::fromStdString(value.get<std::string>());
}
