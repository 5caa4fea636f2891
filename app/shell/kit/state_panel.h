#pragma once

// A full-page state (error, empty): a card with an icon, a title and one action, centred
// when there is room and scrolling when there is not. ErrorStatePanel and EmptyStatePanel
// are its two uses.

#include "app/shell/kit/color_role.h"

#include <QScrollArea>

#include <functional>

class QPushButton;

class StatePanel : public QScrollArea {
    Q_OBJECT
public:
    struct Setup {
        char32_t icon = 0;
        ColorRole iconColor;
        QString title;
        QString actionLabel;
        char32_t actionIcon = 0;
        std::function<void()> onAction;
        QString actionKey;
        bool announce = false;
    };

    explicit StatePanel(const Setup& setup, QWidget* parent = nullptr);
    bool announces() const { return m_announce; }
    QWidget* card() const { return m_card; }

    static StatePanel* error(const QString& message, const QString& retryLabel, std::function<void()> onRetry, const QString& retryKey,
        QWidget* parent = nullptr);
    static StatePanel* empty(const QString& title, const QString& actionLabel, std::function<void()> onAction, char32_t icon,
        const QString& actionKey, QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* m_holder;
    QWidget* m_card;
    bool m_announce;
};
