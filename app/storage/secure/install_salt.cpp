#include "app/storage/secure/install_salt.h"

namespace InstallSalt {

std::optional<QByteArray> parse(const std::optional<Json>& stored)
{
    if (!stored || !stored->is_string())
        return std::nullopt;
    const auto decoded
        = QByteArray::fromBase64Encoding(QByteArray::fromStdString(stored->get<std::string>()), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != kBytes)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace InstallSalt
