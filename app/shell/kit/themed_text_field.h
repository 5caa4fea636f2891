#pragma once

// A framed text field: a raised box with a border, a leading icon, a label that rests in the
// field while it is empty and unfocused and floats above the text otherwise, and an optional
// trailing control.

#include "app/shell/kit/rounded_box.h"

class AppTextField;
class ThemedLabel;

class ThemedTextField : public RoundedBox {
    Q_OBJECT
public:
    ThemedTextField(const QString& label, char32_t prefixIcon, bool obscure, const QString& key, QWidget* trailing = nullptr,
        QWidget* parent = nullptr);
    AppTextField* field() const { return m_field; }
    ThemedLabel* label() const { return m_label; }
    bool isLabelFloating() const { return m_floating; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeLabel();

    AppTextField* m_field;
    ThemedLabel* m_label;
    bool m_floating = false;
};
