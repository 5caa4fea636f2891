#pragma once

// A framed text field: a raised box with a border, a leading icon, the label as placeholder
// and an optional trailing control.

#include "app/shell/kit/rounded_box.h"

class AppTextField;

class ThemedTextField : public RoundedBox {
    Q_OBJECT
public:
    ThemedTextField(const QString &label, char32_t prefixIcon, bool obscure, const QString &key, QWidget *trailing = nullptr,
                    QWidget *parent = nullptr);
    AppTextField *field() const { return m_field; }

private:
    void applyColors();
    AppTextField *m_field;
};
