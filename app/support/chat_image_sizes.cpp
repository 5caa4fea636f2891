#include "app/support/chat_image_sizes.h"

#include <algorithm>
#include <cmath>

QSize downscaledChatImageSize(QSize picture)
{
    const int w = picture.width();
    const int h = picture.height();
    if (w <= kChatImageLongestSide && h <= kChatImageLongestSide)
        return picture;
    if (w >= h)
        return QSize(kChatImageLongestSide, std::max(1, int(std::lround(double(h) * kChatImageLongestSide / w))));
    return QSize(std::max(1, int(std::lround(double(w) * kChatImageLongestSide / h))), kChatImageLongestSide);
}

int chatThumbnailDecodeSide(double devicePixelRatio)
{
    return std::max(1, int(std::lround(kChatThumbnailSide * devicePixelRatio)));
}

QSize fullImageTargetSize(int width, int height, double displayWidth, double displayHeight)
{
    const double budget = std::max(displayWidth, 1.0) * std::max(displayHeight, 1.0) * 4;
    const double pixels = double(width) * double(height);
    const double factor = pixels > budget ? std::sqrt(budget / pixels) : 1.0;
    return QSize(std::max(1, int(std::lround(width * factor))), std::max(1, int(std::lround(height * factor))));
}

double chatBubbleMaxWidth(double windowWidth)
{
    return std::clamp(windowWidth * 0.75, 0.0, 520.0);
}
