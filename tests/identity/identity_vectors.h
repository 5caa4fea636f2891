#pragma once

// The identity known-answer vectors (tests/vectors/identity/make_vectors.py) and the reading of
// their big numbers.

#include "tests/support/known_answer_vectors.h"

#include <QByteArray>

inline const Json& identityVectors()
{
    static const Json v = loadVectors(QStringLiteral("identity/vectors.json"));
    return v;
}

// The bytes of a hex number, an odd count of digits read with a leading zero.
inline QByteArray bigHex(const Json& value)
{
    QByteArray hex = QByteArray::fromStdString(value.get<std::string>());
    if (hex.size() % 2)
        hex.prepend('0');
    return QByteArray::fromHex(hex);
}
