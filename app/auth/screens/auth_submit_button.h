#pragma once

// The sign-in card's primary button: the label and a forward arrow, or a small spinner while
// loading. Enabled when not loading and given an action.

#include "app/shell/kit/tap_surface.h"

#include <functional>

class ProgressRing;
class ThemedLabel;
class IconView;

class AuthSubmitButton : public TapSurface {
    Q_OBJECT
public:
    explicit AuthSubmitButton(const QString& key, QWidget* parent = nullptr);

    void setState(const QString& label, bool loading, std::function<void()> onPressed);
    QString label() const;
    bool isLoading() const { return m_loading; }
    bool isEnabledForPress() const { return isActive(); }

private:
    ThemedLabel* m_label;
    IconView* m_arrow;
    ProgressRing* m_spinner;
    bool m_loading = false;
};
