#pragma once

// One raw value as the registry holds it: its Windows type and its bytes.

#include <QByteArray>
#include <QString>

#include <optional>

struct RegistryValue {
    static constexpr quint32 kString = 1; // REG_SZ
    static constexpr quint32 kExpandString = 2; // REG_EXPAND_SZ
    static constexpr quint32 kBinary = 3; // REG_BINARY
    static constexpr quint32 kDword = 4; // REG_DWORD

    quint32 type = 0;
    QByteArray data;

    // REG_SZ and REG_EXPAND_SZ only: the UTF-16LE units (an odd last byte ignored) without
    // trailing NULs; fewer than two bytes give the empty text.
    std::optional<QString> text() const;
    // REG_DWORD of exactly four bytes, little-endian.
    std::optional<quint32> number() const;

    static QByteArray encodeString(const QString& text); // UTF-16LE and one NUL unit
    static QByteArray encodeDword(quint32 value);
};
