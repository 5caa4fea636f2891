#include "app/core/core_text.h"

#include "app/core/core_errors.h"

#include <QStringDecoder>

std::optional<QString> decodeStrictUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> takeCoreText(char* text, CoreFreeFn release)
{
    if (!text)
        return std::nullopt;
    const QByteArray bytes(text); // copied before the core gets its buffer back
    release(text);
    std::optional<QString> decoded = decodeStrictUtf8(bytes);
    if (!decoded)
        throw CoreFormatError(QStringLiteral("core text is not valid UTF-8"));
    return decoded;
}

std::optional<Json> decodeCoreJsonReply(
    char* text, CoreFreeFn release, const QString& label, const std::function<void(const QString&)>& log)
{
    if (!text)
        return std::nullopt;
    const QByteArray bytes(text);
    // Released before anything that could throw, including the log line below.
    release(text);
    QString error;
    if (!decodeStrictUtf8(bytes)) {
        error = QStringLiteral("invalid UTF-8 in reply");
    } else {
        try {
            Json value = parseJsonOrThrow(std::string_view(bytes.constData(), size_t(bytes.size())));
            if (value.is_object())
                return value;
            return std::nullopt;
        } catch (const Json::exception& e) {
            error = QString::fromUtf8(e.what());
        }
    }
    log(QStringLiteral("[ZynCore] ") + label + QStringLiteral(" parse error: ") + error);
    return std::nullopt;
}
