/*
 * Replaces URLs, credentials, e-mail addresses, IP addresses and user folder names in text with
 * placeholders. The string overload of redactSensitive does the work by running the rule table in
 * order, each rule on the result of the one before. The other entry points turn a QVariant or an
 * exception into text first and then call it. Patterns pass through jsPattern when compiled, so
 * whitespace means the same set of characters in all of them.
 */
#include "app/log/log_redaction.h"

#include "app/runtime/app_error.h"

#include <QList>
#include <QMap>
#include <QStringList>

namespace {

struct Rule {
    QRegularExpression pattern;
    std::function<QString(const QRegularExpressionMatch&)> replacement;
};

QRegularExpression compile(const QString& pattern, bool ignoreCase)
{
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (ignoreCase)
        options |= QRegularExpression::CaseInsensitiveOption;
    QRegularExpression regex(jsPattern(pattern), options);
    // Checked in debug builds only, where a mistyped rule stops the program at first use of the
    // table.
    Q_ASSERT_X(regex.isValid(), "redactSensitive", qPrintable(regex.errorString()));
    return regex;
}

auto fixed(const QString& text)
{
    // The text is captured by value because the lambda lives on in the static table after the
    // argument is gone.
    return [text](const QRegularExpressionMatch&) { return text; };
}

// For patterns whose first group holds the part to keep, such as the name and separator before a
// secret. "/home/me/app.log" becomes "/home/<user>/app.log".
auto groupThen(const QString& text)
{
    return [text](const QRegularExpressionMatch& m) { return m.captured(1) + text; };
}

const QList<Rule>& rules()
{
    // Order matters. "Authorization: Bearer abc" first becomes "Authorization: Bearer <redacted>",
    // and the name rule then replaces the word Bearer. With the name rule ahead, Bearer would be
    // replaced first and abc would remain. The table is built once, on the first call.
    static const QList<Rule> table = {
        { compile(QStringLiteral(R"re(https?://[^\s\)"\]\,>]+)re"), true), fixed(QStringLiteral("<url-redacted>")) },
        { compile(QStringLiteral(R"re(Bearer\s+[A-Za-z0-9._\-+/=]+)re"), true), fixed(QStringLiteral("Bearer <redacted>")) },
        { compile(
              QStringLiteral(R"re((\b(?:token|access_token|key|auth|authorization|password|secret|apikey|api_key|sid)=)[^&\s\)"\]\,>]+)re"),
              true),
            groupThen(QStringLiteral("<redacted>")) },
        { compile(
              QStringLiteral(
                  R"re((\b(?:token|access_token|session_token|refresh_token|debug_token|channel_secret|key|secret|secret_key|private_key|auth|authorization|password|passwd|apikey|api_key|sid)\b["']?\s*[:=]\s*["']?)[^"',}\]\s]+)re"),
              true),
            groupThen(QStringLiteral("<redacted>")) },
        { compile(QStringLiteral(R"re(\b[A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z]{2,}\b)re"), true), fixed(QStringLiteral("<email-redacted>")) },
        { compile(QStringLiteral(R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re"), false), fixed(QStringLiteral("<ip-redacted>")) },
        { compile(QStringLiteral(R"re(((?:/Users/|/home/|[A-Z]:\\Users\\))[^\s/\\:"<>|]+)re"), true), groupThen(QStringLiteral("<user>")) },
    };
    return table;
}

} // namespace

QString jsPattern(const QString& pattern)
{
    const QString members = QString::fromLatin1(kJsSpaceClassMembers);
    QString out;
    bool inClass = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        // An escape is consumed as a pair, so an escaped bracket does not change inClass.
        if (c == QLatin1Char('\\') && i + 1 < pattern.size()) {
            const QChar next = pattern[++i];
            if (next == QLatin1Char('s'))
                out += inClass ? members : QLatin1Char('[') + members + QLatin1Char(']');
            else if (next == QLatin1Char('S') && !inClass)
                out += QStringLiteral("[^") + members + QLatin1Char(']');
            else
                out += c, out += next;
            continue;
        }
        if (c == QLatin1Char('[') && !inClass)
            inClass = true;
        else if (c == QLatin1Char(']') && inClass)
            inClass = false;
        out += c;
    }
    return out;
}

// Matches are found in the original text and their offsets refer to it, so inserted text is not
// searched again by the same rule. The replacement goes in literally, with no expansion of
// back-references.
QString replaceAllMatches(
    const QString& text, const QRegularExpression& pattern, const std::function<QString(const QRegularExpressionMatch&)>& replacement)
{
    QString out;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(text).mid(last, match.capturedStart() - last);
        out += replacement(match);
        last = match.capturedEnd();
    }
    // Copies the tail after the last match, or the whole text when nothing matched.
    out += QStringView(text).mid(last);
    return out;
}

QString redactSensitive(const QString& text)
{
    QString out = text;
    for (const Rule& rule : rules())
        out = replaceAllMatches(out, rule.pattern, rule.replacement);
    return out;
}

namespace {

// The text form a value prints as: maps as "{key: value, ...}" and lists as "[a, b]", nested
// ones alike, so what they hold is redacted rather than lost.
QString textForm(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        QStringList parts;
        // The "key: value" form lets the name rule see the key beside its value: a map with
        // password set to abc prints as "{password: abc}" and is redacted to "{password:
        // <redacted>}".
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            parts << it.key() + QStringLiteral(": ") + textForm(it.value());
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QStringList parts;
        for (const QVariant& item : value.toList())
            parts << textForm(item);
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return value.isNull() ? QStringLiteral("null") : value.toString();
    }
}

} // namespace

QString redactSensitive(const QVariant& value)
{
    return redactSensitive(textForm(value));
}

QString redactedErrorText(const std::exception_ptr& error)
{
    return redactSensitive(describeException(error));
}
