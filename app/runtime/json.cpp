#include "app/runtime/json.h"

#include <QStringDecoder>

namespace {

Json sortedCopy(const Json& value)
{
    if (value.is_object()) {
        std::map<std::string, const Json*> byKey;
        for (auto it = value.begin(); it != value.end(); ++it)
            byKey.emplace(it.key(), &it.value());
        Json out = Json::object();
        for (const auto& [key, child] : byKey)
            out[key] = sortedCopy(*child);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& child : value)
            out.push_back(sortedCopy(child));
        return out;
    }
    return value;
}

} // namespace

std::string compactJsonStd(const Json& value)
{
    // replace: invalid UTF-8 in a string must not throw out of a writer.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QByteArray compactJson(const Json& value)
{
    return QByteArray::fromStdString(compactJsonStd(value));
}

QString compactJsonText(const Json& value)
{
    return QString::fromStdString(compactJsonStd(value));
}

std::string canonicalJsonStd(const Json& value)
{
    return compactJsonStd(sortedCopy(value));
}

QByteArray canonicalJson(const Json& value)
{
    return QByteArray::fromStdString(canonicalJsonStd(value));
}

std::optional<Json> parseJson(const std::string& text)
{
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

std::optional<Json> parseJson(const QByteArray& text)
{
    return parseJson(text.toStdString());
}

QString toQString(const std::string& s)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(s.data(), qsizetype(s.size())));
}
