#pragma once

// Names the cases of a parameterised test after their parameter's name field, every
// character gtest does not allow in a test name replaced by '_'.

#include <cctype>
#include <string>

inline std::string testCaseName(std::string text)
{
    for (char& c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return text;
}

// The last argument of INSTANTIATE_TEST_SUITE_P.
inline constexpr auto nameFromParam = [](const auto& info) { return testCaseName(info.param.name); };

// For tables whose rows are named by the text they feed in: a blank becomes '_', every other
// byte gtest does not allow becomes '_' and its two hexadecimal digits, so two texts that
// differ only in punctuation keep different names; "empty" for an empty text.
inline std::string textCaseName(const std::string& text)
{
    if (text.empty())
        return "empty";
    static const char digits[] = "0123456789ABCDEF";
    std::string name;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte))
            name += c;
        else if (c == ' ')
            name += '_';
        else
            name += { '_', digits[byte >> 4], digits[byte & 15] };
    }
    return name;
}
