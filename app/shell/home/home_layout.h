#pragma once

// The home page's layout flags, decided from the size the page is given and the branding's
// "home_layout".

#include <QMargins>

struct HomeLayout {
    bool narrow = false;
    bool shortHeight = false;
    bool twoColumn = false;
    bool mobileArrangement = false;
    bool compact = false;

    static HomeLayout forSize(int width, int height, bool brandingCompact);

    // Around the whole page.
    QMargins pageInsets() const;
    int contentMaxWidth() const { return twoColumn ? 1120 : 680; }
    // Above the canvas in the mobile arrangement.
    int mobileTopGap() const { return shortHeight ? 0 : 78; }
    QMargins canvasInsets() const;
    // Between the canvas's left and right parts.
    int partGap() const;
    int rightPartMaxWidth() const { return twoColumn ? 340 : 420; }
    double connectButtonScale() const { return compact || twoColumn ? 0.85 : 1.0; }
    int titleSize() const { return compact ? 42 : 52; }
    double titleLetterSpacing() const { return compact ? -1.2 : -1.8; }

    bool operator==(const HomeLayout&) const = default;
};
