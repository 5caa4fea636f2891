/*
 * Checks, decodes, trims and measures rule text, and reads text out of JSON values.
 * decodeStrictUtf8 relies on isStrictUtf8 to refuse malformed bytes before Qt converts them, since
 * Qt would put replacement characters in their place. The JSON readers build on each other:
 * jsonTrimmedText takes the result of jsonText and turns blank text into none. The functions share
 * no state.
 */
#include "app/routing/rule_text.h"

#include "app/runtime/json_readers.h"

#include <cstring>

namespace {

// QChar::isSpace does not count U+FEFF as white space, so it is tested by its code.
bool isTrimmed(QChar c)
{
    return c.isSpace() || c.unicode() == 0xFEFF;
}

} // namespace

// The lead byte fixes how many bytes follow and which range the second one may have; later bytes
// need only the form 10xxxxxx. Empty input is well formed.
bool isStrictUtf8(const char* data, qsizetype n)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    qsizetype i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time, the common case of rule texts.
        while (i + 8 <= n) {
            quint64 word;
            // memcpy allows an unaligned p + i. The mask tests the top bit of each of the eight
            // bytes, so the machine's byte order does not matter.
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        // The fast loop may end exactly at n, where p[i] would lie past the data.
        if (i >= n)
            break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            // The narrower second byte rules out overlong forms after E0 (E0 80 80) and surrogates
            // after ED (ED A0 80 would be U+D800).
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF
            // is U+10FFFF, the last one there is.
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte. For the two bytes E2 82, 0 + 2 >= 2
        // shows that the third is cut off.
        if (i + extra >= n)
            return false;
        const unsigned char second = p[i + 1];
        if (second < low || second > high)
            return false;
        for (int k = 2; k <= extra; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

std::optional<QString> decodeStrictUtf8(const char* data, qsizetype size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    qsizetype ascii = 0;
    while (ascii < size && bytes[ascii] < 0x80)
        ++ascii;
    if (ascii == size)
        return QString::fromLatin1(data, size);
    // The ASCII prefix ends on a character boundary, so the check can start at the first other
    // byte.
    if (!isStrictUtf8(data + ascii, size - ascii))
        return std::nullopt;
    // QString::fromUtf8 drops a leading byte-order mark; the text keeps it.
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    if (size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        return QChar(0xFEFF) + QString::fromUtf8(data + 3, size - 3);
    return QString::fromUtf8(data, size);
}

QStringView trimmedView(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmed(text[begin]))
        ++begin;
    while (end > begin && isTrimmed(text[end - 1]))
        --end;
    // The view points into the caller's text and must not outlive it. Text of nothing but white
    // space gives an empty view, as the second loop stops at begin.
    return text.mid(begin, end - begin);
}

QString concat(QStringView a, QStringView b)
{
    QString out;
    out.reserve(a.size() + b.size());
    out.append(a);
    out.append(b);
    return out;
}

qsizetype utf8Length(QStringView text)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (u < 0x80) {
            n += 1;
        } else if (u < 0x800) {
            n += 2;
        } else if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            // A surrogate pair is one code point of four bytes, and the extra step skips its low
            // half. One character each of 1, 2, 3 and 4 bytes gives 10 for five UTF-16 units.
            n += 4;
            ++i;
        } else {
            n += 3; // a lone surrogate is written as U+FFFD
        }
    }
    return n;
}

std::optional<QString> jsonText(const Json* value)
{
    const std::optional<std::string> text = jsonString(value);
    if (!text)
        return std::nullopt;
    return toQString(*text);
}

std::optional<QString> jsonTrimmedText(const Json* value)
{
    const std::optional<QString> text = jsonText(value);
    if (!text)
        return std::nullopt;
    QString trimmed = trimmedText(*text);
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}
