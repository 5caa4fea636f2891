/*
 * Checks that saved window bounds survive a write and a read, and that they are moved onto a
 * display that still exists. The text holds position and size while WindowRect holds left, top,
 * right and bottom edges, so parsing adds the size to the position. Unusable text, bounds or areas
 * give nullopt instead of a guess.
 */
#include "app/startup/window_bounds.h"
#include "tests/support/case_names.h"

#include <gtest/gtest.h>

namespace {

struct SavedCase {
    const char* text;
    std::optional<WindowRect> expected;
};

class SavedBounds : public ::testing::TestWithParam<SavedCase> { };

TEST_P(SavedBounds, OnlyVersionOneWithUsableNumbers)
{
    EXPECT_EQ(parseSavedWindowBounds(QString::fromUtf8(GetParam().text)), GetParam().expected) << GetParam().text;
}

// The first row gives right = -1800 + 1000 = -800 and bottom = 20 + 720 = 740; negative positions
// are valid. A width of 100 is accepted and 99 refused. A missing version, a missing x and a
// number written as a string are refused too.
INSTANTIATE_TEST_SUITE_P(Table, SavedBounds,
    ::testing::Values(SavedCase { R"({"version":1,"x":-1800.0,"y":20.0,"w":1000.0,"h":720.0})", WindowRect { -1800, 20, -800, 740 } },
        SavedCase { R"({"version":1,"x":0,"y":0,"w":100,"h":100})", WindowRect { 0, 0, 100, 100 } },
        SavedCase { R"({"version":1,"x":0,"y":0,"w":99,"h":700})", std::nullopt },
        SavedCase { R"({"version":2,"x":0,"y":0,"w":900,"h":700})", std::nullopt },
        SavedCase { R"({"x":0,"y":0,"w":900,"h":700})", std::nullopt },
        SavedCase { R"({"version":1,"x":"0","y":0,"w":900,"h":700})", std::nullopt },
        SavedCase { R"({"version":1,"y":0,"w":900,"h":700})", std::nullopt }, SavedCase { R"([1,2,3])", std::nullopt },
        SavedCase { "not json", std::nullopt }, SavedCase { "", std::nullopt }),
    [](const auto& info) { return textCaseName(info.param.text); });

TEST(SavedBounds, WrittenTextReadsBack)
{
    const QString text = savedWindowBoundsText(-10, 20, 1000, 720);
    EXPECT_EQ(text, QStringLiteral(R"({"version":1,"x":-10.0,"y":20.0,"w":1000.0,"h":720.0})"));
    EXPECT_EQ(parseSavedWindowBounds(text), (WindowRect { -10, 20, 990, 740 }));
}

struct ClampCase {
    const char* name;
    WindowRect saved;
    std::vector<DisplayWorkArea> areas;
    std::optional<WindowRect> expected;
};

class ClampRestore : public ::testing::TestWithParam<ClampCase> { };

TEST_P(ClampRestore, PicksTheWorkAreaAndMovesIntoIt)
{
    EXPECT_EQ(clampRestoreBounds(GetParam().saved, GetParam().areas), GetParam().expected) << GetParam().name;
}

const DisplayWorkArea kLeft { { 0, 0, 1920, 1040 }, true };
const DisplayWorkArea kRight { { 1920, 0, 3840, 1040 }, false };

// Mostly right: x from 1800 to 2800 has 120 on the left area and 880 on the right one, so the left
// edge moves to 1920. Equal overlap is 500 each. With the monitor gone, kLeft wins as primary
// though listed second, and the 1000-wide window ends flush with its right edge: 1920 - 1000 =
// 920.
INSTANTIATE_TEST_SUITE_P(Table, ClampRestore,
    ::testing::Values(ClampCase { "inside stays", { 100, 100, 1100, 820 }, { kLeft, kRight }, WindowRect { 100, 100, 1100, 820 } },
        ClampCase { "mostly right", { 1800, 100, 2800, 820 }, { kLeft, kRight }, WindowRect { 1920, 100, 2920, 820 } },
        ClampCase { "equal overlap: first listed wins", { 1420, 100, 2420, 820 }, { kLeft, kRight }, WindowRect { 920, 100, 1920, 820 } },
        ClampCase { "monitor gone: primary", { 5000, 100, 6000, 820 }, { kRight, kLeft }, WindowRect { 920, 100, 1920, 820 } },
        ClampCase { "no primary: first valid", { 5000, 100, 6000, 820 }, { { { 1920, 0, 3840, 1040 }, false } },
            WindowRect { 2840, 100, 3840, 820 } },
        ClampCase { "larger than the area: shrunk", { -100, -100, 2900, 1900 }, { kLeft }, WindowRect { 0, 0, 1920, 1040 } },
        ClampCase { "no valid areas", { 0, 0, 900, 700 }, { { { 0, 0, 0, 0 }, true } }, std::nullopt },
        ClampCase { "invalid saved", { 0, 0, -5, 700 }, { kLeft }, std::nullopt }),
    nameFromParam);

} // namespace
