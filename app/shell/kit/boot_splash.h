#pragma once

// The page the authentication gate shows while the application starts: the brand logo and
// the app name on a fixed dark background in both themes. A name too long for the window
// is cut with an ellipsis.

#include <QWidget>

class QLabel;

class BootSplash : public QWidget {
    Q_OBJECT
public:
    explicit BootSplash(QWidget* parent = nullptr);
    // The trimmed branding app name, or "velmora" without branding or with a blank name.
    static QString splashName();

    QString shownName() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString m_name;
    QLabel* m_label;
};
