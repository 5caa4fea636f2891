/*
 * Calls WindowGeometryHandler by method name, as the channel does, against a fake window whose
 * whole state is open to the test. A test sets visibility, monitors or a failure in the fake's
 * fields, makes the call, then checks the reply and the rectangles the fake was given. Arguments
 * come as origin and size while the fake stores edges, so the expected numbers are sums of the
 * two. No real window or display takes part.
 */
#include "runner/window_geometry_handler.h"
#include "tests/support/case_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

// A window on scriptable monitors. landing() can move a placed window elsewhere, as a
// DPI change on another monitor does.
class FakeNativeWindow final : public NativeWindow {
public:
    // The last two script failures: with rectReadable false the rectangle reads as empty, and with
    // setWorks false a placement is refused before it is recorded.
    bool present = true, visible = false, minimized = false, rectReadable = true, setWorks = true;
    PhysicalRect rect { 10, 10, 1290, 730 };
    std::vector<MonitorInfo> screens { { { 0, 0, 1920, 1080 }, PhysicalRect { 0, 0, 1920, 1040 }, true, 96 } };
    // While empty, a window lands exactly where it was put.
    std::function<PhysicalRect(const PhysicalRect&)> landing;
    std::vector<PhysicalRect> placed;

    bool exists() const override { return present; }
    std::optional<PhysicalRect> windowRect() const override { return rectReadable ? std::optional(rect) : std::nullopt; }
    bool isVisible() const override { return visible; }
    bool isMinimized() const override { return minimized; }
    bool setWindowRect(const PhysicalRect& r) override
    {
        if (!setWorks)
            return false;
        // Recorded before landing runs, so a landing function sees a size of 1 during the first
        // placement. placed keeps what was asked for, rect what came of it.
        placed.push_back(r);
        rect = landing ? landing(r) : r;
        return true;
    }
    std::vector<MonitorInfo> monitors() const override { return screens; }
};

// Takes variants rather than integers so that the error table can pass text, NaN and infinity.
QVariantMap bounds(QVariant x, QVariant y, QVariant w, QVariant h)
{
    return { { QStringLiteral("x"), x }, { QStringLiteral("y"), y }, { QStringLiteral("width"), w }, { QStringLiteral("height"), h } };
}

class GeometryHandler : public ::testing::Test {
protected:
    // Must stay above the handler, which is built on it: members are constructed in this order and
    // destroyed in reverse.
    FakeNativeWindow window;
    WindowGeometryHandler handler { window };

    MethodReply set(const QVariant& arguments) { return handler.handleGeometryCall(QStringLiteral("setPhysicalWindowBounds"), arguments); }
};

TEST_F(GeometryHandler, PlacesAHiddenWindowAndAnswersTrue)
{
    const MethodReply reply = set(bounds(100, 100, 1000, 700));
    ASSERT_EQ(reply.kind, MethodReply::Kind::Success);
    EXPECT_EQ(reply.value, QVariant(true));
    EXPECT_EQ(window.rect, (PhysicalRect { 100, 100, 1100, 800 }));
}

TEST_F(GeometryHandler, FarOutsideEveryMonitorLandsOnTheNearest)
{
    window.screens.push_back({ { 1920, 0, 3840, 1080 }, PhysicalRect { 1920, 0, 3840, 1040 }, false, 96 });
    ASSERT_EQ(set(bounds(9000, 200, 1000, 700)).value, QVariant(true));
    // The request spans 9000 to 10000. The second monitor is nearest, so the right edge goes to
    // 3840 and the left to 2840; top and size are kept.
    EXPECT_EQ(window.rect, (PhysicalRect { 2840, 200, 3840, 900 }));
}

TEST_F(GeometryHandler, VisibleWindowIsNotMoved)
{
    window.visible = true;
    const PhysicalRect before = window.rect;
    const MethodReply reply = set(bounds(100, 100, 1000, 700));
    EXPECT_EQ(reply.kind, MethodReply::Kind::Success);
    // Declining to move a visible window is a success that carries false, not an error, so a
    // caller has to look at the value.
    EXPECT_EQ(reply.value, QVariant(false));
    EXPECT_EQ(window.rect, before);
}

TEST_F(GeometryHandler, WindowThatLandsOnAnotherDpiIsFittedOnceMore)
{
    window.screens = { { { 0, 0, 1920, 1080 }, PhysicalRect { 0, 0, 1920, 1040 }, true, 96 },
        { { 1920, 0, 4480, 1440 }, PhysicalRect { 1920, 0, 4480, 1400 }, false, 144 } };
    // The system moves the first placement onto the 144-dpi monitor at a size below its minimum.
    window.landing = [this](const PhysicalRect& r) { return window.placed.size() == 1 ? PhysicalRect { 2000, 100, 2900, 700 } : r; };
    ASSERT_EQ(set(bounds(100, 100, 1000, 700)).value, QVariant(true));
    // The handler reads the window back after placing it and finds 900 x 600 on the 144-dpi
    // monitor. The second fit starts from that landing place, not from the original request, so
    // left and top stay at 2000 and 100.
    ASSERT_EQ(window.placed.size(), 2u);
    EXPECT_EQ(window.placed[0], (PhysicalRect { 100, 100, 1100, 800 }));
    EXPECT_EQ(window.placed[1], (PhysicalRect { 2000, 100, 3200, 1000 })); // 1200 x 900 minimum at 144 dpi
    EXPECT_EQ(window.rect, window.placed[1]);
}

struct ErrorCase {
    const char* name;
    QVariant arguments;
    const char* code;
    const char* message;
};

// Adds the parameter to the fixture above, so each case starts with a fresh window and set() is at
// hand.
class GeometryErrors : public GeometryHandler, public ::testing::WithParamInterface<ErrorCase> { };

TEST_P(GeometryErrors, AnswerTheRunnersError)
{
    const MethodReply reply = set(GetParam().arguments);
    ASSERT_EQ(reply.kind, MethodReply::Kind::Error) << GetParam().name;
    EXPECT_EQ(reply.code, QString::fromLatin1(GetParam().code));
    EXPECT_EQ(reply.message, QString::fromLatin1(GetParam().message));
    EXPECT_FALSE(reply.details.isValid());
    // Bad arguments are turned down before the window is touched.
    EXPECT_TRUE(window.placed.empty());
}

const char* kInvalid = "Physical window bounds are invalid.";

// In the last case each argument fits an int32 by itself, but INT32_MAX plus a width of 1 does
// not, which has a message of its own. The other rows fail on a missing, mistyped, non-finite or
// non-positive value.
INSTANTIATE_TEST_SUITE_P(Table, GeometryErrors,
    ::testing::Values(ErrorCase { "zero width", bounds(0, 0, 0, 600), "INVALID_PHYSICAL_BOUNDS", kInvalid },
        ErrorCase { "negative height", bounds(0, 0, 800, -1), "INVALID_PHYSICAL_BOUNDS", kInvalid },
        ErrorCase { "missing y",
            QVariantMap { { QStringLiteral("x"), 1 }, { QStringLiteral("width"), 900 }, { QStringLiteral("height"), 700 } },
            "INVALID_PHYSICAL_BOUNDS", kInvalid },
        ErrorCase { "x as text", bounds(QStringLiteral("1"), 0, 900, 700), "INVALID_PHYSICAL_BOUNDS", kInvalid },
        ErrorCase { "x as NaN", bounds(std::nan(""), 0, 900, 700), "INVALID_PHYSICAL_BOUNDS", kInvalid },
        ErrorCase { "x infinite", bounds(HUGE_VAL, 0, 900, 700), "INVALID_PHYSICAL_BOUNDS", kInvalid },
        ErrorCase { "null argument", QVariant(), "INVALID_PHYSICAL_BOUNDS", kInvalid },
        ErrorCase { "list argument", QVariantList { 1, 2, 3, 4 }, "INVALID_PHYSICAL_BOUNDS", kInvalid },
        ErrorCase { "right edge past int32", bounds(INT32_MAX, 0, 1, 700), "INVALID_PHYSICAL_BOUNDS",
            "Physical window bounds exceed Win32 limits." }),
    nameFromParam);

// The steps share one window, so the cause of a failure is undone before the next one is set up;
// otherwise an earlier check would answer first.
TEST_F(GeometryHandler, PlacementFailuresAnswerTheirMessages)
{
    window.setWorks = false;
    EXPECT_EQ(set(bounds(100, 100, 1000, 700)).message, QStringLiteral("The main window bounds could not be applied."));
    window.setWorks = true;
    window.screens.clear();
    EXPECT_EQ(set(bounds(100, 100, 1000, 700)).message, QStringLiteral("The target display work area is unavailable."));
    window.screens = { { { 0, 0, 1920, 1080 }, PhysicalRect { 0, 0, 1920, 1040 }, true, 96 } };
    // The rectangle becomes unreadable only during the placement, so it is the read-back that
    // fails and nothing before it.
    window.landing = [this](const PhysicalRect& r) {
        window.rectReadable = false;
        return r;
    };
    EXPECT_EQ(set(bounds(100, 100, 1000, 700)).message, QStringLiteral("The applied window bounds could not be read back."));
    window.rectReadable = true;
    // The first placement, 100 to 1100, lands at -4900 to -3900. Fitting that gives 0 to 1000,
    // which lands at -5000 to -4000, still outside, and the handler gives up instead of trying a
    // third time.
    window.landing = [](const PhysicalRect& r) {
        return PhysicalRect { r.left - 5000, r.top, r.right - 5000, r.bottom };
    }; // lands off-screen, twice
    EXPECT_EQ(set(bounds(100, 100, 1000, 700)).message, QStringLiteral("The resulting window bounds are not safely visible."));
    window.present = false;
    EXPECT_EQ(set(bounds(100, 100, 1000, 700)).code, QStringLiteral("SET_PHYSICAL_BOUNDS_FAILED"));
}

TEST_F(GeometryHandler, ReportsWindowAndWorkAreas)
{
    window.visible = true;
    MethodReply reply = handler.handleGeometryCall(QStringLiteral("getPhysicalWindowBounds"), {});
    const QVariantMap map = reply.value.toMap();
    // Derived from the fake's edges: 1290 - 10.
    EXPECT_EQ(map.value(QStringLiteral("width")), QVariant(1280.0));
    EXPECT_EQ(map.value(QStringLiteral("visible")), QVariant(true));
    EXPECT_EQ(map.value(QStringLiteral("minimized")), QVariant(false));

    window.screens.push_back({ { 1920, 0, 3840, 1080 }, PhysicalRect { 1920, 0, 3840, 1040 }, false, 96 });
    window.screens.push_back({ { -100, 0, 0, 100 }, std::nullopt, false, 96 }); // unreadable: left out
    reply = handler.handleGeometryCall(QStringLiteral("getPhysicalDisplayWorkAreas"), {});
    const QVariantList areas = reply.value.toList();
    ASSERT_EQ(areas.size(), 2);
    EXPECT_EQ(areas[0].toMap().value(QStringLiteral("primary")), QVariant(true));
    EXPECT_EQ(areas[1].toMap().value(QStringLiteral("primary")), QVariant(false));
    // The height of the work area, 1040, not the monitor's 1080.
    EXPECT_EQ(areas[0].toMap().value(QStringLiteral("height")), QVariant(1040.0));

    window.screens.clear();
    // With no monitor left the answer is an error, not an empty list.
    EXPECT_EQ(handler.handleGeometryCall(QStringLiteral("getPhysicalDisplayWorkAreas"), {}).code,
        QStringLiteral("DISPLAY_WORK_AREAS_UNAVAILABLE"));
    window.rectReadable = false;
    EXPECT_EQ(handler.handleGeometryCall(QStringLiteral("getPhysicalWindowBounds"), {}).code, QStringLiteral("WINDOW_BOUNDS_UNAVAILABLE"));
    // Method names are case-sensitive. The rectangle is still unreadable here, yet the reply is
    // NotImplemented, so an unknown name is turned away without reporting the window's state.
    EXPECT_EQ(handler.handleGeometryCall(QStringLiteral("GetPhysicalWindowBounds"), {}).kind, MethodReply::Kind::NotImplemented);
}

} // namespace
