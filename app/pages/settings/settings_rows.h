#pragma once

// The row shapes of the settings and profile pages: a section heading, a switch row (icon,
// bold title, subtitle, switch at the end) and a navigation row (the same with a trailing
// arrow, one tappable surface of at least 48 pixels whose accessible name is
// "title. subtitle").
//
// Threads: main thread.

#include "app/shell/kit/tap_surface.h"

#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class IconView;
class ThemedLabel;

QWidget* settingsSectionHeading(const QString& text, QWidget* parent);

// Puts a label's text at the leading edge of the application's direction, also when the
// text itself reads left to right (ports, addresses, versions in an Arabic page).
void alignLeading(QLabel* label);

// A 32-pixel icon button with a tooltip, under key.
QWidget* settingsIconButton(const QString& key, char32_t icon, const QString& tooltip, std::function<void()> onTap, QWidget* parent);

class SettingsSwitchRow : public QWidget {
    Q_OBJECT
public:
    SettingsSwitchRow(const QString& key, char32_t icon, const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    // Sets the switch without calling the change handler.
    void setChecked(bool checked);
    bool isChecked() const;
    // No handler, or disabled: the switch does not move.
    void setOnChange(std::function<void(bool)> onChange);
    void setSwitchEnabled(bool enabled);
    bool switchEnabled() const;
    void setSubtitle(const QString& subtitle);
    QString subtitle() const;
    QCheckBox* toggle() const { return m_toggle; }

private:
    ThemedLabel* m_subtitle;
    QCheckBox* m_toggle;
    // Shared so that a call keeps its handler alive when the handler replaces itself.
    std::shared_ptr<const std::function<void(bool)>> m_onChange;
};

class SettingsNavRow : public TapSurface {
    Q_OBJECT
public:
    // onTap empty: the row is drawn but does nothing.
    SettingsNavRow(const QString& key, char32_t icon, const QString& title, const QString& subtitle, std::function<void()> onTap,
        QWidget* parent = nullptr);

    void setSubtitle(const QString& subtitle);
    QString subtitle() const;
    QString title() const;
    // The trailing glyph (the arrow by default).
    void setTrailingIcon(char32_t icon);

private:
    ThemedLabel* m_title;
    ThemedLabel* m_subtitle;
    IconView* m_trailing;
};
