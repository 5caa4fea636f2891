#pragma once

// The sizes the chat page's pictures are decoded and drawn at.
//
// Threads: pure.

#include <QSize>

inline constexpr int kChatImageLongestSide = 1920;
inline constexpr int kChatImageJpegQuality = 82;
inline constexpr int kChatThumbnailSide = 200;

// The size a picture is sent at: unchanged when both sides are at most 1920, else the longer
// side 1920 and the other in proportion (rounded, at least 1).
QSize downscaledChatImageSize(QSize picture);
// The square a thumbnail is decoded into: 200 x the device pixel ratio, rounded, at least 1.
int chatThumbnailDecodeSide(double devicePixelRatio);
// The full-screen viewer decodes at most four times the display's pixels, keeping the aspect.
QSize fullImageTargetSize(int width, int height, double displayWidth, double displayHeight);
// A bubble is at most three quarters of the window's width, and never wider than 520.
double chatBubbleMaxWidth(double windowWidth);
