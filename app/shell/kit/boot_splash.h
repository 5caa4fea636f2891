#pragma once

// The page the authentication gate shows while the application starts: the brand logo and
// the app name on a fixed dark background in both themes.

#include <QWidget>

class BootSplash : public QWidget {
    Q_OBJECT
public:
    explicit BootSplash(QWidget *parent = nullptr);
    // The trimmed branding app name, or "velmora" without branding or with a blank name.
    static QString splashName();

protected:
    void paintEvent(QPaintEvent *event) override;
};
