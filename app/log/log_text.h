#pragma once

#include <QtCore/QString>

// How log lines write values.
inline QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

inline QString num(qint64 value)
{
    return QString::number(value);
}
