#include "app/support/cs_chat_message.h"

#include "app/runtime/clock.h"
#include "app/support/cs_chat_errors.h"

#include <cmath>

namespace {

std::optional<QString> csChatMessageTextMember(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw CsChatError(CsChatErrorCode::format, QStringLiteral("message \"%1\" is not a text").arg(QLatin1String(key)));
    return toQString(it->get<std::string>());
}

} // namespace

CsChatMessage CsChatMessage::fromJson(const Json& object)
{
    if (!object.is_object())
        throw CsChatError(CsChatErrorCode::format, QStringLiteral("message is not an object"));
    CsChatMessage m;
    const auto seq = object.find("seq");
    if (seq != object.end() && !seq->is_null()) {
        if (seq->is_number_integer())
            m.seq = seq->get<qint64>();
        else if (seq->is_number_float() && std::isfinite(seq->get<double>()))
            m.seq = qint64(std::trunc(seq->get<double>()));
        else if (!seq->is_number())
            throw CsChatError(CsChatErrorCode::format, QStringLiteral("message \"seq\" is not a number"));
    }
    if (auto role = csChatMessageTextMember(object, "role"))
        m.role = *role;
    if (auto type = csChatMessageTextMember(object, "content_type"))
        m.contentType = *type;
    m.text = csChatMessageTextMember(object, "text");
    m.createdAt = csChatMessageTextMember(object, "created_at").value_or(QString());
    return m;
}

Json CsChatMessage::toJson() const
{
    Json j = Json::object();
    j["seq"] = seq;
    j["role"] = role.toStdString();
    j["content_type"] = contentType.toStdString();
    j["text"] = text ? Json(text->toStdString()) : Json();
    j["created_at"] = createdAt.toStdString();
    return j;
}

CsChatMessage CsChatMessage::failedLocal(const QString& contentType, std::optional<QString> text, std::optional<QByteArray> image)
{
    CsChatMessage m;
    m.seq = 0;
    m.role = QStringLiteral("user");
    m.contentType = contentType;
    m.text = std::move(text);
    m.createdAt = csChatTimestampNow();
    m.failed = true;
    m.localImage = std::move(image);
    return m;
}

QString csChatTimestampNow()
{
    return Clock::instance().wallNow().toUTC().toString(Qt::ISODateWithMs);
}
