/*
 * Reads node options and account profile values in the form of plain texts. nodeIpVersion() looks
 * under three spellings of one key; the three profile functions share profileText(), which trims a
 * text, prints other JSON compactly and gives none for null, blank or unprintable values.
 */
#include "app/nodes/node_identity.h"

#include "app/nodes/node_text.h"
#include "app/runtime/json_readers.h"

using namespace nodetext;

std::optional<QString> nodeIpVersion(const ServerNode& node)
{
    const Json& o = node.options();
    for (const char* key : { "ip-version", "ipVersion", "ip_version" }) {
        const Json* v = jsonEntry(o, key);
        if (!v)
            continue;
        const QString text = qstringFrom(jsonTextForm(*v)).trimmed().toLower();
        // The first spelling present decides: an empty or "dual" value ends the search, even if a
        // later spelling holds something else.
        if (text.isEmpty() || text == QLatin1String("dual"))
            return std::nullopt;
        return text;
    }
    return std::nullopt;
}

QString outboundTagForNode(const ServerNode& node)
{
    return node.trafficTag();
}

namespace {

std::optional<QString> profileText(const Json* value, bool emptyMapIsBraces)
{
    if (!value || value->is_null())
        return std::nullopt;
    if (value->is_string()) {
        const QString text = qstringFrom(value->get_ref<const std::string&>()).trimmed();
        // With emptyMapIsBraces an empty map and the text "{}" both give "{}"; without it both
        // give none.
        if (text.isEmpty() || (!emptyMapIsBraces && text == QLatin1String("{}")))
            return std::nullopt;
        return text;
    }
    if (value->is_object() && value->empty()) {
        if (emptyMapIsBraces)
            return QStringLiteral("{}");
        return std::nullopt;
    }
    try {
        return qstringFrom(value->dump(-1, ' ', false, Json::error_handler_t::strict));
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

std::optional<QString> tlsClientHelloSpecsText(const Json* value)
{
    return profileText(value, false);
}
std::optional<QString> h2ProfilesText(const Json* value)
{
    return profileText(value, false);
}
std::optional<QString> mirelConfigText(const Json* value)
{
    return profileText(value, true);
}
