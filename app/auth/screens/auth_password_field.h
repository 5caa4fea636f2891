#pragma once

// A password input of the sign-in card and the change password dialog: a framed field with a
// lock icon and an eye button that shows or hides the text.

#include "app/shell/kit/themed_text_field.h"

#include <functional>

class AppTextField;
class TapSurface;
class IconView;

class AuthPasswordField : public QWidget {
    Q_OBJECT
public:
    // onVisibleChanged receives the negated visibility when the eye is pressed.
    AuthPasswordField(const QString& label, const QString& key, std::function<void(bool)> onVisibleChanged, QWidget* parent = nullptr);

    void setTextVisible(bool visible);
    bool isTextVisible() const { return m_visible; }
    AppTextField* field() const;
    TapSurface* toggle() const { return m_toggle; }
    QString toggleTooltip() const;
    ThemedTextField* frame() const { return m_frame; }

private:
    ThemedTextField* m_frame;
    TapSurface* m_toggle;
    IconView* m_eye;
    std::function<void(bool)> m_onVisibleChanged;
    bool m_visible = false;
};
