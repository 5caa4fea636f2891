#pragma once

// What stands where a tab page or sub-page of the shell is not built yet: a plain, honest
// "not available yet" view under the page's key.

#include <QWidget>

class UnavailablePage : public QWidget {
    Q_OBJECT
public:
    UnavailablePage(const QString& key, const QString& title, QWidget* parent = nullptr);
};
