#pragma once

// The connection-mode section of the settings page: system proxy, proxy only and TUN as
// three cards, side by side from 620 pixels of width, stacked (the chosen one with a check
// mark) below. A tap on another card hands its mode to onChoose; the selector checks
// nothing about the machine (TUN's own checks run at the next connect).
//
// The chosen card is accent-tinted; when the choice moves, both cards change their look over
// 180 ms with an ease-out curve (at once under reduced motion).
//
// Keys: "settings_tunnel_mode_systemProxy", "settings_tunnel_mode_proxyOnly",
// "settings_tunnel_mode_tun"; the chosen card's check mark "settings_tunnel_mode_check".
//
// Threads: main thread.

#include "app/runtime/clock.h"
#include "app/storage/settings_types.h"

#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class TapSurface;

class TunnelModeSelector : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideFrom = 620;
    static constexpr Duration kChoiceTransition { 180 };

    TunnelModeSelector(TunnelMode chosen, std::function<void(TunnelMode)> onChoose, QWidget* parent = nullptr);

    TunnelMode chosen() const { return m_chosen; }
    void setChosen(TunnelMode mode);
    bool sideBySide() const { return m_wide; }
    TapSurface* card(TunnelMode mode) const;

    // "systemProxy", "proxyOnly" or "tun".
    static QString modeName(TunnelMode mode);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // previous: the mode chosen before, whose card fades out while the new one fades in.
    void rebuild(std::optional<TunnelMode> previous = std::nullopt);

    TunnelMode m_chosen;
    std::function<void(TunnelMode)> m_onChoose;
    bool m_wide = false;
    bool m_built = false;
    QBoxLayout* m_layout;
};
