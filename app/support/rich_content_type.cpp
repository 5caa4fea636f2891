#include "app/support/rich_content_type.h"

#include <QHash>
#include <QRegularExpression>

#include <deque>

namespace {

// Keyed by the text itself: two bodies that merely share a hash code must not share a guess.
struct TypeCache {
    QHash<QString, RichContentType> types;
    std::deque<QString> order; // insertion order, oldest first

    void put(const QString& text, RichContentType type)
    {
        if (types.size() >= RichContentTypeCache::kLimit) {
            const qsizetype drop = types.size() / 2;
            for (qsizetype i = 0; i < drop; ++i) {
                types.remove(order.front());
                order.pop_front();
            }
        }
        if (!types.contains(text))
            order.push_back(text);
        types.insert(text, type);
    }
};

TypeCache& cache()
{
    static TypeCache instance;
    return instance;
}

bool looksLikeHtml(const QString& text)
{
    static const QRegularExpression knownTag(QStringLiteral("<(div|span|p|br|a|img|ul|ol|li|table|tr|td|th|h[1-6]|strong|em|b|i|u|s|pre|"
                                                            "code|blockquote|hr)[^>]*>"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression closingTag(QStringLiteral("</[a-zA-Z]+>"));
    return knownTag.match(text).hasMatch() || closingTag.match(text).hasMatch();
}

bool looksLikeMarkdown(const QString& text)
{
    constexpr auto multiLine = QRegularExpression::MultilineOption;
    static const QRegularExpression patterns[] = {
        QRegularExpression(QStringLiteral("\\[([^\\]]+)\\]\\(([^)]+)\\)")),
        QRegularExpression(QStringLiteral("\\*\\*[^*]+\\*\\*")),
        QRegularExpression(QStringLiteral("^#{1,6}\\s+.+"), multiLine),
        QRegularExpression(QStringLiteral("^\\s*[-*+]\\s+"), multiLine),
        QRegularExpression(QStringLiteral("^\\s*\\d+\\.\\s+"), multiLine),
        QRegularExpression(QStringLiteral("`[^`]+`")),
        QRegularExpression(QStringLiteral("^```"), multiLine),
        QRegularExpression(QStringLiteral("\\*[^*]+\\*")),
        QRegularExpression(QStringLiteral("^>\\s+"), multiLine),
        QRegularExpression(QStringLiteral("!\\[([^\\]]*)\\]\\(([^)]+)\\)")),
        QRegularExpression(QStringLiteral("__[^_]+__")),
        QRegularExpression(QStringLiteral("_[^_]+_")),
        QRegularExpression(QStringLiteral("^\\|.+\\|$"), multiLine),
        QRegularExpression(QStringLiteral("^---+$|^\\*\\*\\*+$|^___+$"), multiLine),
        // A link definition: the body's reference-style links ("[text][name]", "[name]") would
        // otherwise show as brackets.
        QRegularExpression(QStringLiteral("^ {0,3}\\[[^\\]]+\\]:[ \\t]*\\S+"), multiLine),
    };
    for (const QRegularExpression& pattern : patterns) {
        if (pattern.match(text).hasMatch())
            return true;
    }
    return false;
}

} // namespace

QString richContentTypeName(RichContentType type)
{
    switch (type) {
    case RichContentType::markdown:
        return QStringLiteral("RichContentType.markdown");
    case RichContentType::html:
        return QStringLiteral("RichContentType.html");
    case RichContentType::plainText:
        break;
    }
    return QStringLiteral("RichContentType.plainText");
}

RichContentType detectRichContentType(const QString& text)
{
    if (text.isEmpty())
        return RichContentType::plainText;
    TypeCache& c = cache();
    if (const auto it = c.types.constFind(text); it != c.types.constEnd())
        return *it;
    const QString trimmed = text.trimmed();
    const RichContentType type = looksLikeHtml(trimmed) ? RichContentType::html
        : looksLikeMarkdown(trimmed)                    ? RichContentType::markdown
                                                        : RichContentType::plainText;
    c.put(text, type);
    return type;
}

namespace RichContentTypeCache {
int size()
{
    return int(cache().types.size());
}
bool contains(const QString& text)
{
    return cache().types.contains(text);
}
void clear()
{
    cache().types.clear();
    cache().order.clear();
}
} // namespace RichContentTypeCache
