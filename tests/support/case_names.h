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
