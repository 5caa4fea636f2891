/*
 * Filters notice text through regular expressions in a fixed order: script elements and tags,
 * embedding elements, event handlers, HTML links and images, then Markdown links and images. Link
 * targets are judged by isSafeLinkTarget and image sources by isAllowedImageUrl; both decode
 * character references first and take the scheme from linkScheme. HTML links and images are
 * rebuilt from their one accepted attribute, while accepted Markdown is kept as written. The
 * patterns are constant statics compiled on first use, and each step works on the previous step's
 * output.
 */
#include "app/support/notice_sanitizer.h"

#include <QHash>
#include <QRegularExpression>
#include <QUrl>

namespace NoticeSanitizer {

namespace {

// With Unicode properties, \s and \b follow the Unicode classes, so a no-break space between parts
// of a tag counts as a blank too.
constexpr auto kInsensitive = QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kSensitive = QRegularExpression::UseUnicodePropertiesOption;
constexpr int kEmbeddingPasses = 5;
const QString kImageRefused = QStringLiteral("[image: host-not-allowed]");

QString removeAll(const QString& text, const QRegularExpression& pattern)
{
    QString out = text;
    // A single scan: text that a removal joins together is not examined again here, which is why
    // the embedding step calls this in a loop.
    out.remove(pattern);
    return out;
}

// Replaces every match, left to right, by what the callback makes of it.
template <typename Replace> QString replaceEach(const QString& text, const QRegularExpression& pattern, Replace replace)
{
    QString out;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += replace(m);
        // Scanning goes on in the original text, so a replacement is never matched again. In
        // decodeCharacterReferences, "&amp;lt;" therefore becomes "&lt;" and not "<".
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

// The first of groups 1 to 3 that took part in the match, trimmed.
QString firstValue(const QRegularExpression& pattern, const QString& attributes)
{
    const QRegularExpressionMatch m = pattern.match(attributes);
    if (!m.hasMatch())
        return QString();
    for (int g = 1; g <= 3; ++g) {
        // capturedStart is -1 for an alternative that was not taken. An empty quoted value has a
        // valid start, so it is returned as empty instead of moving on to the next group.
        if (m.capturedStart(g) >= 0)
            return m.captured(g).trimmed();
    }
    return QString();
}

QString quotedAttribute(const QString& value)
{
    QString v = value;
    // The ampersand goes first; done later, it would escape the ampersands that the other
    // replacements have just written.
    v.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    v.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    v.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    v.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return QLatin1Char('"') + v + QLatin1Char('"');
}

} // namespace

const QStringList& allowedImageHosts()
{
    // A domain needs both forms: the dotted entry covers its subdomains and the bare one the
    // domain itself.
    static const QStringList hosts
        = { QStringLiteral(".velmora.app"), QStringLiteral(".velmora.net"), QStringLiteral(".velmora.io"), QStringLiteral(".velmora.cloud"),
              QStringLiteral("velmora.app"), QStringLiteral("velmora.net"), QStringLiteral("velmora.io"), QStringLiteral("velmora.cloud") };
    return hosts;
}

QString decodeCharacterReferences(const QString& text)
{
    if (!text.contains(QLatin1Char('&')))
        return text;
    // The final semicolon is optional. Groups 1, 2 and 3 hold hex digits, decimal digits and a
    // name: "&#x6A;" fills group 1 with "6A", which is 106, the letter "j".
    static const QRegularExpression reference(QStringLiteral("&(?:#[xX]([0-9a-fA-F]{1,8})|#([0-9]{1,10})|([a-zA-Z][a-zA-Z0-9]{1,31}));?"));
    static const QHash<QString, QString> named = {
        { QStringLiteral("amp"), QStringLiteral("&") },
        { QStringLiteral("lt"), QStringLiteral("<") },
        { QStringLiteral("gt"), QStringLiteral(">") },
        { QStringLiteral("quot"), QStringLiteral("\"") },
        { QStringLiteral("apos"), QStringLiteral("'") },
        { QStringLiteral("nbsp"), QString(QChar(0xA0)) },
        { QStringLiteral("colon"), QStringLiteral(":") },
        { QStringLiteral("tab"), QStringLiteral("\t") },
        { QStringLiteral("newline"), QStringLiteral("\n") },
        { QStringLiteral("sol"), QStringLiteral("/") },
        { QStringLiteral("period"), QStringLiteral(".") },
        { QStringLiteral("lpar"), QStringLiteral("(") },
        { QStringLiteral("rpar"), QStringLiteral(")") },
        { QStringLiteral("num"), QStringLiteral("#") },
    };
    return replaceEach(text, reference, [](const QRegularExpressionMatch& m) -> QString {
        bool ok = false;
        uint code = 0;
        if (m.capturedStart(1) >= 0)
            code = m.captured(1).toUInt(&ok, 16);
        else if (m.capturedStart(2) >= 0)
            code = m.captured(2).toUInt(&ok, 10);
        else {
            const auto it = named.constFind(m.captured(3).toLower());
            // Names are looked up in lower case, so "&COLON;" decodes like "&colon;". An unknown
            // name stays exactly as written.
            return it != named.constEnd() ? *it : m.captured(0);
        }
        // Zero, surrogates and values above 0x10FFFF are no usable characters and become U+FFFD.
        // So does "&#9999999999;", which does not fit a uint and leaves ok false.
        if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return QString(QChar(0xFFFD));
        const char32_t c = char32_t(code);
        return QString::fromUcs4(&c, 1);
    });
}

std::optional<QString> linkScheme(const QString& url)
{
    static const QRegularExpression controls(QStringLiteral("[\\x00-\\x1f\\x7f]"));
    static const QRegularExpression schemeShape(QStringLiteral("^[a-zA-Z][a-zA-Z0-9+\\-.]*$"));
    QString text = url;
    // Done before the search for the colon, so a tab inside the word does not hide a scheme: "ht",
    // tab, "tp:" still gives "http".
    text.remove(controls);
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace())
        ++start;
    text = text.mid(start);
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return std::nullopt;
    const QString scheme = text.left(colon);
    // A colon alone does not make a scheme. In "page?x=1:2" the part before it contains "?" and
    // "=", so the text counts as relative.
    if (!schemeShape.match(scheme).hasMatch())
        return std::nullopt;
    return scheme.toLower();
}

bool isSafeLinkTarget(const QString& url)
{
    const std::optional<QString> scheme = linkScheme(decodeCharacterReferences(url));
    if (!scheme)
        return true;
    return *scheme == QLatin1String("https") || *scheme == QLatin1String("http") || *scheme == QLatin1String("mailto");
}

bool isAllowedImageUrl(const QString& url)
{
    const QString decoded = decodeCharacterReferences(url);
    // An absent scheme compares unequal to "https", so relative sources are refused here although
    // isSafeLinkTarget accepts them for links.
    if (linkScheme(decoded) != QStringLiteral("https"))
        return false;
    static const QRegularExpression controls(QStringLiteral("[\\x00-\\x1f\\x7f]"));
    QString cleaned = decoded;
    cleaned.remove(controls);
    // Parsed from the text without control characters, the same form in which linkScheme read the
    // scheme. Strict mode rejects malformed URLs where the tolerant mode would try to repair them.
    const QUrl parsed(cleaned.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid())
        return false;
    const QString host = parsed.host().toLower();
    if (host.isEmpty())
        return false;
    for (const QString& entry : allowedImageHosts()) {
        // The leading dot is part of the compared suffix: for ".x.app", "img.x.app" matches and
        // "notx.app" does not.
        if (entry.startsWith(QLatin1Char('.')) ? host.endsWith(entry) : host == entry)
            return true;
    }
    return false;
}

QString sanitizeNoticeText(const QString& input)
{
    if (input.isEmpty())
        return QString();
    static const QRegularExpression scriptElement(QStringLiteral("<\\s*script\\b[^>]*>[\\s\\S]*?<\\s*/\\s*script\\s*>"), kInsensitive);
    static const QRegularExpression scriptOpen(QStringLiteral("<\\s*script\\b[^>]*>"), kInsensitive);
    static const QRegularExpression scriptClose(QStringLiteral("<\\s*/\\s*script\\s*>"), kInsensitive);
    // The back reference pairs an opening tag with a closing tag of the same name, and what lies
    // between goes too. Without such a closing tag only the opening tag is removed.
    static const QRegularExpression embedding(
        QStringLiteral("<\\s*(iframe|embed|object|form|input|style|link|meta|base)\\b[^>]*(?:/\\s*>|>[\\s\\S]*?<\\s*/\\s*\\1\\s*>|>)"),
        kInsensitive);
    // The blank before the name keeps words that merely end this way, as in "button=1", out of the
    // match. The value may be double-quoted, single-quoted or bare.
    static const QRegularExpression handler(QStringLiteral("\\s+on[a-zA-Z]+\\s*=\\s*(?:\"[^\"]*\"|'[^']*'|[^\\s>]+)"), kInsensitive);
    static const QRegularExpression anchor(QStringLiteral("<\\s*a\\b([^>]*)>([\\s\\S]*?)<\\s*/\\s*a\\s*>"), kInsensitive);
    static const QRegularExpression href(QStringLiteral("\\bhref\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"), kInsensitive);
    static const QRegularExpression image(QStringLiteral("<\\s*img\\b([^>]*)/?\\s*>"), kInsensitive);
    static const QRegularExpression src(QStringLiteral("\\bsrc\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"), kInsensitive);
    // The look-behind leaves images to markdownImage, which has the stricter host rule. A target
    // may hold one level of parentheses, so "a(b)c" is taken whole, and a quoted title may follow
    // it.
    static const QRegularExpression markdownLink(
        QStringLiteral("(?<!\\!)\\[([^\\]]*)\\]\\(((?:[^()\\s]+|\\([^()\\s]*\\))+)(?:\\s+\"[^\"]*\")?\\)"), kSensitive);
    static const QRegularExpression markdownImage(
        QStringLiteral("!\\[([^\\]]*)\\]\\(((?:[^()\\s]+|\\([^()\\s]*\\))+)(?:\\s+\"[^\"]*\")?\\)"), kSensitive);

    // Whole elements go before single tags; in the other order the tags would vanish and the
    // script's body would stay behind as text.
    QString text = removeAll(input, scriptElement);
    text = removeAll(text, scriptOpen);
    text = removeAll(text, scriptClose);
    // A removal can join its surroundings into a new tag. If a form tag splits the word iframe
    // inside another tag, pass 1 removes the form tag, pass 2 the iframe tag that results, and
    // pass 3 changes nothing and ends the loop.
    for (int pass = 0; pass < kEmbeddingPasses; ++pass) {
        const QString next = removeAll(text, embedding);
        const bool changed = next != text;
        text = next;
        if (!changed)
            break;
    }
    text = removeAll(text, handler);
    text = replaceEach(text, anchor, [](const QRegularExpressionMatch& m) {
        // Only the target is carried over, so the anchor's other attributes are dropped. It is
        // decoded before being escaped again, or an existing "&amp;" would turn into "&amp;amp;".
        const QString target = firstValue(href, m.captured(1));
        const QString inner = m.captured(2);
        if (target.isEmpty() || !isSafeLinkTarget(target))
            return inner;
        // Quoted, so a target cannot close the attribute and bring others back.
        return QStringLiteral("<a href=") + quotedAttribute(decodeCharacterReferences(target)) + QLatin1Char('>') + inner
            + QStringLiteral("</a>");
    });
    text = replaceEach(text, image, [](const QRegularExpressionMatch& m) {
        const QString source = firstValue(src, m.captured(1));
        // An image without a source disappears, while one with a refused source leaves the marker
        // text in its place.
        if (source.isEmpty())
            return QString();
        if (isAllowedImageUrl(source))
            return QStringLiteral("<img src=") + quotedAttribute(decodeCharacterReferences(source)) + QLatin1Char('>');
        return kImageRefused;
    });
    // A refused link keeps its label, group 1, as plain text.
    text = replaceEach(text, markdownLink,
        [](const QRegularExpressionMatch& m) { return isSafeLinkTarget(m.captured(2)) ? m.captured(0) : m.captured(1); });
    text = replaceEach(text, markdownImage,
        [](const QRegularExpressionMatch& m) { return isAllowedImageUrl(m.captured(2)) ? m.captured(0) : kImageRefused; });
    return text;
}

} // namespace NoticeSanitizer
