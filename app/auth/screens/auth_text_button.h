#pragma once

// A flat text button of the sign-in card (send code, forgot password, back to login, copy):
// the label in the accent colour, dimmed while disabled.

#include "app/shell/kit/tap_surface.h"

#include <functional>

class ThemedLabel;

class AuthTextButton : public TapSurface {
    Q_OBJECT
public:
    AuthTextButton(const QString& label, std::function<void()> onPressed, const QString& key, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    QString label() const;

private:
    ThemedLabel* m_label;
};
