#pragma once

// Icons are named by their code point in the original toolkit's icon font; that code point
// stays the icon's identity (tests read it). One table maps each to the glyph of the same
// meaning in the Material Icons font bundled as a resource.

#include <QFont>
#include <QRect>
#include <QRgb>

class QPainter;

namespace AppIcon {
inline constexpr char32_t error = 0xF713;
inline constexpr char32_t errorOutline = 0xF712;
inline constexpr char32_t refresh = 0xF00E9;
inline constexpr char32_t inbox = 0xEF27;
inline constexpr char32_t arrowBack = 0xF572;
inline constexpr char32_t checkCircle = 0xF635;
inline constexpr char32_t warning = 0xF02A1;
inline constexpr char32_t info = 0xF816;
inline constexpr char32_t copy = 0xF66C;
inline constexpr char32_t check = 0xF636;
inline constexpr char32_t close = 0xF647;
// Glyphs the title bar and the status panel need; any of the same meaning serve.
inline constexpr char32_t minimize = 0xF1DE;
inline constexpr char32_t maximize = 0xF1A1;
inline constexpr char32_t expandMore = 0xF5A6;
inline constexpr char32_t expandLess = 0xF5A5;
// The devices page's device kinds.
inline constexpr char32_t deviceWindows = 0xE30C;
inline constexpr char32_t deviceMac = 0xE31E;
inline constexpr char32_t deviceLinux = 0xE30A;
inline constexpr char32_t deviceAndroid = 0xE324;
inline constexpr char32_t deviceIos = 0xE325;
inline constexpr char32_t deviceOther = 0xE1B1;
// The sign-in screen's fields and buttons.
inline constexpr char32_t email = 0xF0DA;
inline constexpr char32_t lock = 0xF1A7;
inline constexpr char32_t visibility = 0xF4A6;
inline constexpr char32_t visibilityOff = 0xF4A7;
inline constexpr char32_t arrowForward = 0xF57A;
inline constexpr char32_t qrCode = 0xF0410;
inline constexpr char32_t card = 0xF57F;
inline constexpr char32_t pin = 0xF3A1;
// The home page and the node picker.
inline constexpr char32_t history = 0xF7EF;
inline constexpr char32_t node = 0xF193;
inline constexpr char32_t chevronRight = 0xF63B;
inline constexpr char32_t globalMode = 0xF00C6;
inline constexpr char32_t ruleMode = 0xF755;
inline constexpr char32_t ruleModeUnavailable = 0xF888;
inline constexpr char32_t routingRules = 0xF0258;
inline constexpr char32_t clock = 0xF012B;
inline constexpr char32_t upload = 0xF57E;
inline constexpr char32_t download = 0xF575;
inline constexpr char32_t dataUsage = 0xF691;
inline constexpr char32_t more = 0xF8D9;
inline constexpr char32_t smartConnect = 0xF5CA;
inline constexpr char32_t latencyTest = 0xF01B5;
inline constexpr char32_t search = 0xF013D;
inline constexpr char32_t loadFailed = 0xF64E;
inline constexpr char32_t noNodes = 0xF00C5;
inline constexpr char32_t favorite = 0xF01D4;
inline constexpr char32_t favoriteBorder = 0xF01CF;
// The support chat's picture and send buttons and its greeting.
inline constexpr char32_t image = 0xE3F4;
inline constexpr char32_t send = 0xE163;
inline constexpr char32_t chatBubble = 0xE0CB;
} // namespace AppIcon

// The Material Icons glyph for an icon; 0 for a code point missing from the table.
char32_t materialGlyphFor(char32_t codePoint);
// Every code point of the table.
QList<char32_t> knownIconCodePoints();
// The bundled icon font at a pixel size (loaded on first use).
QFont iconFont(int pixelSize);
// Whether the icon points along the reading direction (and is mirrored right to left).
bool isDirectionalIcon(char32_t codePoint);
// Draws the icon centred in rect, mirrored when asked to.
void paintIcon(QPainter& painter, const QRect& rect, char32_t codePoint, int pixelSize, QRgb color, bool mirrored = false);
