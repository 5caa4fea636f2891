#pragma once

// One card of the tools page: a title row with the copy button (shown only while the result
// is neither blank nor the card's placeholder) and the action button (disabled, with a
// progress ring in place of its label, while the card is busy), the card's inputs, and the
// result as selectable text.
//
// Keys (objectName): "tools_card_<id>", "tools_run_<id>", "tools_result_<id>", and for the
// copy button "tools_copy_" followed by the title exactly as shown.
//
// Threads: main thread.

#include "app/shell/kit/rounded_box.h"

#include <QString>

#include <functional>

class ProgressRing;
class QLabel;
class QPushButton;
class QVBoxLayout;
class TapSurface;
class ThemedLabel;

class ToolCard : public RoundedBox {
    Q_OBJECT
public:
    ToolCard(const QString& id, char32_t icon, const QString& title, const QString& buttonLabel, std::function<void()> action,
        std::function<void(const QString&)> copy, QWidget* parent = nullptr);

    // Where the card's inputs go, above the result.
    QVBoxLayout* body() const { return m_body; }

    const QString& title() const { return m_title; }
    const QString& buttonLabel() const { return m_buttonLabel; }
    bool isBusy() const { return m_busy; }
    void setBusy(bool busy);
    const QString& result() const { return m_result; }
    void setResult(const QString& text);
    // The text that stands for "nothing run yet"; it offers no copy.
    void setPlaceholder(const QString& text);

private:
    void updateControls();

    QString m_title;
    QString m_buttonLabel;
    QString m_placeholder;
    QString m_result;
    bool m_busy = false;
    QPushButton* m_run = nullptr;
    ProgressRing* m_ring = nullptr;
    TapSurface* m_copy = nullptr;
    QLabel* m_resultLabel = nullptr;
    QVBoxLayout* m_body = nullptr;
};
