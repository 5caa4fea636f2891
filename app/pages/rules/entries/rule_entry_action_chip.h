#pragma once

// The current action of a rule entry as a small coloured chip with a drop-down arrow; the
// anchor of the entry row's action menu.

#include "app/routing/rule_sets/rule_subscription_enums.h"

#include <QToolButton>

class RuleEntryActionChip : public QToolButton {
    Q_OBJECT
public:
    explicit RuleEntryActionChip(RuleEntryAction action, QWidget* parent = nullptr);
    RuleEntryAction action() const { return m_action; }
    // The chip's colour: block in the danger colour, proxy in the accent, direct in info.
    QRgb toneColor() const;
    // The action's short label: direct, proxy or block.
    static QString labelFor(RuleEntryAction action);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    RuleEntryAction m_action;
};
