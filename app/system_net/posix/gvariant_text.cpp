#include "app/system_net/posix/gvariant_text.h"

namespace GVariantText {

namespace {

// Reads one quoted string starting at *at; advances past its closing quote.
std::optional<QString> readQuoted(const QString& text, qsizetype* at)
{
    qsizetype i = *at;
    if (i >= text.size() || (text.at(i) != QLatin1Char('\'') && text.at(i) != QLatin1Char('"')))
        return std::nullopt;
    const QChar quote = text.at(i++);
    QString value;
    while (i < text.size()) {
        const QChar c = text.at(i++);
        if (c == quote) {
            *at = i;
            return value;
        }
        if (c != QLatin1Char('\\')) {
            value += c;
            continue;
        }
        if (i >= text.size())
            return std::nullopt;
        const QChar e = text.at(i++);
        switch (e.unicode()) {
        case 'n':
            value += QLatin1Char('\n');
            break;
        case 't':
            value += QLatin1Char('\t');
            break;
        case 'r':
            value += QLatin1Char('\r');
            break;
        case 'b':
            value += QLatin1Char('\b');
            break;
        case 'f':
            value += QLatin1Char('\f');
            break;
        case 'v':
            value += QLatin1Char('\v');
            break;
        case 'u':
        case 'U': {
            const int digits = e == QLatin1Char('u') ? 4 : 8;
            bool ok = false;
            const uint code = text.mid(i, digits).toUInt(&ok, 16);
            if (!ok || text.mid(i, digits).size() != digits)
                return std::nullopt;
            i += digits;
            const char32_t character = code;
            value += QString::fromUcs4(&character, 1);
            break;
        }
        default:
            value += e;
        }
    }
    return std::nullopt;
}

void skipSpaces(const QString& text, qsizetype* at)
{
    while (*at < text.size() && text.at(*at).isSpace())
        ++*at;
}

} // namespace

QString quote(const QString& text)
{
    QString out = QStringLiteral("'");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\'':
            out += QStringLiteral("\\'");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out + QLatin1Char('\'');
}

QString stringArray(const QStringList& items)
{
    if (items.isEmpty())
        return QStringLiteral("@as []");
    QStringList quoted;
    for (const QString& item : items)
        quoted << quote(item);
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

std::optional<QString> parseString(const QString& text)
{
    const QString trimmed = text.trimmed();
    qsizetype at = 0;
    auto value = readQuoted(trimmed, &at);
    if (!value || at != trimmed.size())
        return std::nullopt;
    return value;
}

std::optional<QStringList> parseStringArray(const QString& text)
{
    QString trimmed = text.trimmed();
    if (trimmed.startsWith(QLatin1String("@as")))
        trimmed = trimmed.mid(3).trimmed();
    if (!trimmed.startsWith(QLatin1Char('[')) || !trimmed.endsWith(QLatin1Char(']')))
        return std::nullopt;
    QStringList items;
    qsizetype at = 1;
    skipSpaces(trimmed, &at);
    if (at == trimmed.size() - 1)
        return items;
    while (true) {
        skipSpaces(trimmed, &at);
        const auto item = readQuoted(trimmed, &at);
        if (!item)
            return std::nullopt;
        items << *item;
        skipSpaces(trimmed, &at);
        if (at >= trimmed.size())
            return std::nullopt;
        if (trimmed.at(at) == QLatin1Char(']'))
            return at == trimmed.size() - 1 ? std::optional<QStringList>(items) : std::nullopt;
        if (trimmed.at(at) != QLatin1Char(','))
            return std::nullopt;
        ++at;
    }
}

std::optional<qint64> parseInteger(const QString& text)
{
    QString trimmed = text.trimmed();
    for (const char* prefix : { "int32 ", "uint32 ", "int64 ", "uint64 ", "int16 ", "uint16 " }) {
        if (trimmed.startsWith(QLatin1String(prefix))) {
            trimmed = trimmed.mid(static_cast<qsizetype>(qstrlen(prefix))).trimmed();
            break;
        }
    }
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace GVariantText
