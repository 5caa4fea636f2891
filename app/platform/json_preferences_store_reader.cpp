/*
 * Walks the bytes of a preferences file once with a single cursor and collects the members of its
 * top-level object. read() drives the walk: text() takes each key, memberValue() each value, and
 * both leave the cursor just past what they consumed. Plain texts are decoded here, while escaped
 * texts and other values are cut out as a byte range and passed to parseJson. Whatever does not
 * fit ends the walk with none, so a caller never gets a partial list.
 */
#include "app/platform/json_preferences_store_reader.h"

#include <QHash>
#include <QStringDecoder>

namespace {

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Holds pointers into the caller's bytes, not a copy, so the array must stay alive and unchanged
// while the reader is used. Once a step has failed the cursor may be null, and the reader must not
// be used again.
class MemberReader {
public:
    MemberReader(const QByteArray& bytes, qsizetype asciiBytesFrom)
        : m_p(bytes.constData())
        , m_end(bytes.constData() + bytes.size())
        , m_asciiBytesFrom(asciiBytesFrom)
    {
    }

    std::optional<QList<PreferencesFileMember>> read()
    {
        skipSpace();
        if (!take('{'))
            return std::nullopt;
        QList<PreferencesFileMember> members;
        // Maps a key to its index in members, so a repeated key is found without a search. With
        // {"a":1,"b":2,"a":3} the second "a" overwrites index 0, giving a=3, b=2.
        QHash<QString, qsizetype> positions;
        skipSpace();
        if (!take('}')) {
            for (;;) {
                std::optional<QString> key = text();
                skipSpace();
                if (!key || !take(':'))
                    return std::nullopt;
                skipSpace();
                std::optional<std::variant<QString, Json, QByteArray>> value = memberValue();
                if (!value)
                    return std::nullopt;
                if (const auto known = positions.constFind(*key); known != positions.cend()) {
                    members[*known].value = std::move(*value);
                } else {
                    // The index is recorded before the append, while size() is still the new
                    // member's position and the key has not been moved away.
                    positions.insert(*key, members.size());
                    members.append({ std::move(*key), std::move(*value) });
                }
                skipSpace();
                if (take('}'))
                    break;
                if (!take(','))
                    return std::nullopt;
                // After a comma the loop needs another key, so a trailing comma as in {"a":1,}
                // fails in text(), which finds no opening quote.
                skipSpace();
            }
        }
        skipSpace();
        // Anything but white space after the closing brace rejects the whole input.
        if (m_p != m_end)
            return std::nullopt;
        return members;
    }

private:
    void skipSpace()
    {
        while (m_p < m_end && isJsonSpace(*m_p))
            ++m_p;
    }

    bool take(char c)
    {
        if (m_p == m_end || *m_p != c)
            return false;
        ++m_p;
        return true;
    }

    // Just past the text literal that begins at from, or nullptr when none does. A raw
    // control character is never part of one. highBits gathers the high bit of every byte.
    const char* literalEnd(const char* from, bool* escaped, unsigned char* highBits = nullptr) const
    {
        if (from == m_end || *from != '"')
            return nullptr;
        unsigned char high = 0;
        for (const char* q = from + 1; q < m_end; ++q) {
            const auto c = static_cast<unsigned char>(*q);
            high |= c;
            if (c == '"') {
                if (highBits)
                    *highBits = high & 0x80;
                return q + 1;
            }
            if (c == '\\') {
                *escaped = true;
                // Steps over the escaped character, so that \" does not end the text. Whether the
                // escape is valid is left to the parser.
                ++q;
            } else if (c < 0x20) {
                return nullptr;
            }
        }
        return nullptr;
    }

    // A text literal; when asciiBytes is given and the text is long, unescaped ASCII, its
    // bytes go there instead.
    std::optional<QString> text(std::optional<QByteArray>* asciiBytes = nullptr)
    {
        bool escaped = false;
        unsigned char highBits = 0;
        const char* begin = m_p;
        const char* end = literalEnd(begin, &escaped, &highBits);
        if (!end)
            return std::nullopt;
        m_p = end;
        // The 2 taken off is the pair of quotes: "abc" spans 5 bytes and has length 3. Only
        // memberValue() passes asciiBytes, so keys always come back as QStrings.
        if (asciiBytes && m_asciiBytesFrom >= 0 && !escaped && highBits == 0 && end - begin - 2 >= m_asciiBytesFrom) {
            *asciiBytes = QByteArray(begin + 1, end - begin - 2);
            return QString();
        }
        if (escaped) {
            // The range still includes its quotes, which makes it a complete JSON document for the
            // parser.
            const std::optional<Json> parsed = parseJson(std::string(begin, end));
            if (!parsed || !parsed->is_string())
                return std::nullopt;
            return toQString(parsed->get_ref<const std::string&>());
        }
        const QByteArrayView inner(begin + 1, end - begin - 2);
        // Checked before decoding because the decoder would put replacement characters in place of
        // bad bytes instead of refusing them.
        if (!inner.isValidUtf8())
            return std::nullopt;
        // As toQString decodes: a leading U+FEFF stays.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        return decoder(inner);
    }

    // A text, or the extent of any other value, which the parser checks and builds.
    std::optional<std::variant<QString, Json, QByteArray>> memberValue()
    {
        if (m_p < m_end && *m_p == '"') {
            std::optional<QByteArray> ascii;
            std::optional<QString> value = text(&ascii);
            if (!value)
                return std::nullopt;
            if (ascii)
                return std::variant<QString, Json, QByteArray>(std::move(*ascii));
            return std::variant<QString, Json, QByteArray>(std::move(*value));
        }
        const char* begin = m_p;
        int depth = 0;
        // Finds only where the value ends. Brackets are counted without matching their kind, so
        // [1} passes as a range and is left for the parser to refuse.
        while (m_p < m_end) {
            const char c = *m_p;
            // Texts inside a list or object are skipped whole, so brackets and commas within them
            // do not count.
            if (c == '"') {
                bool escaped = false;
                m_p = literalEnd(m_p, &escaped);
                if (!m_p)
                    return std::nullopt;
                continue;
            }
            if (c == '[' || c == '{') {
                // The member's value is the second level of the document.
                if (++depth > kJsonMaxDepth - 1)
                    return std::nullopt;
            } else if (c == ']' || c == '}') {
                // This bracket belongs to the enclosing object and stays unread for read() to
                // take: in {"a":42} the range is 42.
                if (depth == 0)
                    break;
                if (--depth == 0) {
                    // The closing bracket is part of the value, so the cursor passes it before the
                    // range is cut.
                    ++m_p;
                    break;
                }
            } else if (depth == 0 && (c == ',' || isJsonSpace(c))) {
                break;
            }
            ++m_p;
        }
        std::optional<Json> value = parseJson(std::string(begin, m_p));
        if (!value)
            return std::nullopt;
        return std::variant<QString, Json, QByteArray>(std::move(*value));
    }

    const char* m_p;
    const char* m_end;
    qsizetype m_asciiBytesFrom;
};

} // namespace

std::optional<QList<PreferencesFileMember>> readPreferencesFileMembers(const QByteArray& bytes, qsizetype asciiBytesFrom)
{
    return MemberReader(bytes, asciiBytesFrom).read();
}
