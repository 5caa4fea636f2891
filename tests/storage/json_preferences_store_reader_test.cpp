#include "app/platform/json_preferences_store_reader.h"

#include <gtest/gtest.h>

namespace {

// Members as one line: key, then the text or the value's compact JSON (which keeps 1 apart
// from 1.0), in order.
std::string shown(const QList<PreferencesFileMember>& members)
{
    std::string out;
    for (const PreferencesFileMember& member : members) {
        out += compactJsonStd(Json(member.key.toStdString())) + '=';
        if (const QString* text = std::get_if<QString>(&member.value))
            out += "text:" + compactJsonStd(Json(text->toStdString()));
        else if (const QByteArray* bytes = std::get_if<QByteArray>(&member.value))
            out += "bytes:" + bytes->toStdString();
        else
            out += "json:" + compactJsonStd(std::get<Json>(member.value));
        out += ';';
    }
    return out;
}

// What the parser makes of the same bytes: its object's members, texts as QStrings.
std::optional<std::string> parsersMembers(const QByteArray& bytes)
{
    const std::optional<Json> document = parseJson(bytes);
    if (!document || !document->is_object())
        return std::nullopt;
    QList<PreferencesFileMember> members;
    for (auto it = document->begin(); it != document->end(); ++it) {
        if (it->is_string())
            members.append({ toQString(it.key()), toQString(it->get<std::string>()) });
        else
            members.append({ toQString(it.key()), *it });
    }
    return shown(members);
}

} // namespace

TEST(PreferencesFileReader, ReadsWhatTheParserReadsAndRefusesWhatItRefuses)
{
    const QByteArray nested63 = QByteArray(63, '[') + QByteArray(63, ']');
    const QByteArray nested64 = QByteArray(64, '[') + QByteArray(64, ']');
    const struct {
        const char* name;
        QByteArray bytes;
        bool valid;
    } cases[] = {
        { "empty object", "{}", true },
        { "blanks everywhere", " \t\r\n{ \"a\" :\t\"x\" ,\n\"b\":1 }\r\n", true },
        { "every kind of value",
            R"({"s":"text","i":-12,"u":18446744073709551615,"d":1.0,"e":2.5e-3,"t":true,"f":false,"n":null,"l":["a","b"],"o":{"k":[1,{"x":null}]},"m":[1,"a"]})",
            true },
        { "escapes in keys and texts", R"({"\u00e9k\"":"a\nb\t\"c\" \\ \/ \ud83d\ude00","plain":"é ✓"})", true },
        { "brackets inside texts", R"({"s":"]}[{,","l":["]","}"],"o":{"]":"["}})", true },
        { "a key given twice keeps its first place and last value", R"({"k":1,"other":2,"k":"two"})", true },
        { "a leading byte order mark inside a text", "{\"b\":\"\xEF\xBB\xBFx\"}", true },
        { "a noncharacter", "{\"b\":\"\xEF\xBF\xBE\"}", true },
        { "64 levels in all", "{\"deep\":" + nested63 + "}", true },
        { "65 levels in all", "{\"deep\":" + nested64 + "}", false },
        { "trailing comma", R"({"a":1,})", false },
        { "missing colon", R"({"a" 1})", false },
        { "missing value", R"({"a":})", false },
        { "lone comma", "{,}", false },
        { "text after the object", R"({"a":1} x)", false },
        { "two values", R"({"a":1 2})", false },
        { "bad literal", R"({"a":tru})", false },
        { "leading zero", R"({"a":01})", false },
        { "mismatched brackets", R"({"a":[1}})", false },
        { "extra closing bracket", R"({"a":[1]]})", false },
        { "unknown escape", R"({"a":"\q"})", false },
        { "raw control character", "{\"a\":\"\x01\"}", false },
        { "invalid UTF-8 in a text", "{\"a\":\"x\xFF\"}", false },
        { "encoded surrogate", "{\"a\":\"\xED\xA0\x80\"}", false },
        { "unterminated text", R"({"a":"x)", false },
        { "unclosed object", R"({"a":1)", false },
        { "not an object", R"(["a"])", false },
        { "a text", R"("s")", false },
    };
    for (const auto& c : cases) {
        const std::optional<std::string> expected = parsersMembers(c.bytes);
        ASSERT_EQ(expected.has_value(), c.valid) << c.name;
        const auto read = readPreferencesFileMembers(c.bytes);
        ASSERT_EQ(read.has_value(), c.valid) << c.name;
        if (read) {
            EXPECT_EQ(shown(*read), *expected) << c.name;
        }
    }
}

TEST(PreferencesFileReader, AKeyGivenTwiceKeepsItsFirstPlace)
{
    const auto read = readPreferencesFileMembers(R"({"k":1,"other":2,"k":"two"})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(shown(*read), R"("k"=text:"two";"other"=json:2;)");
}

TEST(PreferencesFileReader, LongUnescapedAsciiTextsComeAsTheirBytes)
{
    const struct {
        const char* name;
        QByteArray bytes;
        std::string shown;
    } cases[] = {
        { "as long as the limit", R"({"k":"abcd"})", R"("k"=bytes:abcd;)" },
        { "longer, with blanks around", "{ \"k\" : \"a b/c+d=\" }", R"("k"=bytes:a b/c+d=;)" },
        { "one short of the limit", R"({"k":"abc"})", R"("k"=text:"abc";)" },
        { "an escape", R"({"k":"ab\ncd"})", R"("k"=text:"ab\ncd";)" },
        { "a character beyond ASCII", R"({"k":"abcé"})", R"("k"=text:"abcé";)" },
        { "keys and other values never", R"({"abcdefgh":["abcdefgh"],"n":12345678})",
            R"("abcdefgh"=json:["abcdefgh"];"n"=json:12345678;)" },
        { "the last of a key given twice", R"({"k":"short","k":"longer"})", R"("k"=bytes:longer;)" },
    };
    for (const auto& c : cases) {
        const auto read = readPreferencesFileMembers(c.bytes, 4);
        ASSERT_TRUE(read.has_value()) << c.name;
        EXPECT_EQ(shown(*read), c.shown) << c.name;
    }
    EXPECT_EQ(shown(*readPreferencesFileMembers(R"({"k":"abcdefgh"})")), R"("k"=text:"abcdefgh";)") << "not without a limit";
}
