#pragma once

// The header of every sub-page: a back button, the title in one line (cut with an ellipsis)
// and an optional trailing control.

#include "app/shell/kit/rounded_box.h"

#include <functional>

class ThemedLabel;

class SubpageHeader : public RoundedBox {
    Q_OBJECT
public:
    SubpageHeader(const QString& title, std::function<void()> onBack, QWidget* trailing = nullptr, int horizontalInset = 16,
        QWidget* parent = nullptr);
    // The title as shown (elided to the width).
    QString shownTitle() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString m_title;
    ThemedLabel* m_label;
};
