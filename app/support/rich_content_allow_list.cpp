#include "app/support/rich_content_allow_list.h"

#include "app/support/notice_sanitizer.h"

#include <QRegularExpression>
#include <QSet>

namespace RichContentAllowList {

namespace {

const QString kRichContentAllowListImageRefused = QStringLiteral("[image: host-not-allowed]");

const QSet<QString>& allowedElements()
{
    static const QSet<QString> names = { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("blockquote"), QStringLiteral("br"),
        QStringLiteral("code"), QStringLiteral("del"), QStringLiteral("div"), QStringLiteral("em"), QStringLiteral("h1"),
        QStringLiteral("h2"), QStringLiteral("h3"), QStringLiteral("h4"), QStringLiteral("h5"), QStringLiteral("h6"), QStringLiteral("hr"),
        QStringLiteral("i"), QStringLiteral("img"), QStringLiteral("li"), QStringLiteral("ol"), QStringLiteral("p"), QStringLiteral("pre"),
        QStringLiteral("s"), QStringLiteral("span"), QStringLiteral("strong"), QStringLiteral("sub"), QStringLiteral("sup"),
        QStringLiteral("table"), QStringLiteral("tbody"), QStringLiteral("td"), QStringLiteral("th"), QStringLiteral("thead"),
        QStringLiteral("tr"), QStringLiteral("u"), QStringLiteral("ul") };
    return names;
}

QString escapeText(const QString& text)
{
    QString v = text;
    v.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    v.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    v.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    v.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return v;
}

QString attribute(const QString& name, const QString& value)
{
    return QLatin1Char(' ') + name + QStringLiteral("=\"") + escapeText(value) + QLatin1Char('"');
}

// The tag rebuilt from what the allow-list keeps; empty for a dropped tag.
QString rebuildTag(bool closing, const QString& name, const QString& attributes)
{
    if (!allowedElements().contains(name))
        return QString();
    if (closing)
        return name == QLatin1String("img") || name == QLatin1String("br") || name == QLatin1String("hr")
            ? QString()
            : QStringLiteral("</") + name + QLatin1Char('>');
    static const QRegularExpression attributePattern(
        QStringLiteral("([^\\s\"'<>/=]+)(?:\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s\"'=<>`]+)))?"));
    QString kept;
    QString href;
    QString src;
    QString alt;
    bool hasHref = false;
    QRegularExpressionMatchIterator it = attributePattern.globalMatch(attributes);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString key = m.captured(1).toLower();
        QString raw;
        for (int g = 2; g <= 4; ++g) {
            if (m.capturedStart(g) >= 0) {
                raw = m.captured(g);
                break;
            }
        }
        const QString value = NoticeSanitizer::decodeCharacterReferences(raw).trimmed();
        if (name == QLatin1String("a") && key == QLatin1String("href") && !hasHref) {
            hasHref = true;
            href = value;
        } else if (name == QLatin1String("img") && key == QLatin1String("src") && src.isEmpty()) {
            src = value;
        } else if (name == QLatin1String("img") && key == QLatin1String("alt") && alt.isEmpty()) {
            alt = value;
        } else if ((name == QLatin1String("td") || name == QLatin1String("th"))
            && (key == QLatin1String("colspan") || key == QLatin1String("rowspan"))) {
            bool ok = false;
            const int span = value.toInt(&ok);
            if (ok && span > 0 && span <= 100)
                kept += attribute(key, QString::number(span));
        }
    }
    if (name == QLatin1String("img")) {
        if (src.isEmpty())
            return QString();
        if (!NoticeSanitizer::isAllowedImageUrl(src))
            return kRichContentAllowListImageRefused;
        return QStringLiteral("<img") + attribute(QStringLiteral("src"), src)
            + (alt.isEmpty() ? QString() : attribute(QStringLiteral("alt"), alt)) + QLatin1Char('>');
    }
    if (name == QLatin1String("a")) {
        // An anchor without a safe target stays an anchor element without one, so its closing tag pairs.
        if (!href.isEmpty() && NoticeSanitizer::isSafeLinkTarget(href))
            kept += attribute(QStringLiteral("href"), href);
    }
    return QLatin1Char('<') + name + kept + QLatin1Char('>');
}

// Every "<" either starts a tag that is rebuilt or dropped, or becomes text.
QString filterTags(const QString& text)
{
    static const QRegularExpression tag(QStringLiteral("\\G<(/?)([a-zA-Z][a-zA-Z0-9]*)((?:[^<>\"']|\"[^\"]*\"|'[^']*')*)>"));
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('<')) {
            out += c;
            ++i;
            continue;
        }
        const QRegularExpressionMatch m = tag.match(text, i);
        if (!m.hasMatch()) {
            out += QLatin1String("&lt;");
            ++i;
            continue;
        }
        out += rebuildTag(!m.captured(1).isEmpty(), m.captured(2).toLower(), m.captured(3));
        i = m.capturedEnd();
    }
    return out;
}

QString filterMarkdownLinks(const QString& text)
{
    // A link definition can give any later reference its target.
    static const QRegularExpression definition(
        QStringLiteral("^ {0,3}\\[([^\\]]+)\\]:[ \\t]*(?:<([^>\\n]*)>|(\\S+))[^\\n]*$"), QRegularExpression::MultilineOption);
    // Autolinks are kept out of the tag filter: a safe one stays, an unsafe one shows as text.
    static const QRegularExpression autolink(QStringLiteral("<([a-zA-Z][a-zA-Z0-9+.\\-]{1,31}:[^<>\\s]*)>|<([^\\s<>@\"/]+@[^\\s<>@\"]+)>"));
    QString out;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = definition.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString target = m.capturedStart(2) >= 0 ? m.captured(2) : m.captured(3);
        out += QStringView(text).mid(last, m.capturedStart() - last);
        if (NoticeSanitizer::isSafeLinkTarget(target))
            out += m.captured(0);
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);

    QString result;
    last = 0;
    QRegularExpressionMatchIterator links = autolink.globalMatch(out);
    while (links.hasNext()) {
        const QRegularExpressionMatch m = links.next();
        result += filterTags(out.mid(last, m.capturedStart() - last));
        const bool email = m.capturedStart(2) >= 0;
        result += email || NoticeSanitizer::isSafeLinkTarget(m.captured(1)) ? m.captured(0) : escapeText(m.captured(1));
        last = m.capturedEnd();
    }
    result += filterTags(out.mid(last));
    return result;
}

} // namespace

QString html(const QString& text)
{
    return filterTags(text);
}

QString markdown(const QString& text)
{
    return filterMarkdownLinks(text);
}

} // namespace RichContentAllowList
