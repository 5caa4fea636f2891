#pragma once

// Binary values in the identity records travel as standard base64 with padding.

#include <QByteArray>
#include <QString>

#include <optional>

namespace IdentityBase64 {

QString encode(const QByteArray& bytes);
// None for a text outside the standard alphabet or with broken padding.
std::optional<QByteArray> decode(const QString& text);

} // namespace IdentityBase64
