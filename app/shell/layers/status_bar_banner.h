#pragma once

// The bars the app-wide layers show across the top of the window: a rounded box in a fixed
// tone with a title, an optional body, an optional progress ring and an optional button.

#include "app/shell/kit/rounded_box.h"

#include <functional>

class QPushButton;

class StatusBarBanner : public RoundedBox {
    Q_OBJECT
public:
    struct Setup {
        QString key;
        QRgb fill = 0;
        QRgb textColor = 0xFFFFFFFF;
        QString title;
        QString body;
        // The text colour and size unless set.
        QRgb bodyColor = 0;
        int bodySize = 13;
        // An icon of the app's icon font before the text; none when 0.
        char32_t icon = 0;
        bool spinner = false;
        QString actionLabel;
        QString actionKey;
        std::function<void()> action;
    };

    explicit StatusBarBanner(const Setup& setup, QWidget* parent = nullptr);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
};
