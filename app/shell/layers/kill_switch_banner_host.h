#pragma once

// Shows the service-paused notice while the remote kill switch is engaged, and re-raises it
// every second so it stays above entries inserted after it (the other layers' banners).
//
// Threads: main thread. Works only after start(), which shows a switch already engaged; without
// an overlay it does nothing.

#include "app/presenters/kill_switch_source.h"
#include "app/runtime/clock.h"

#include <QPointer>
#include <QWidget>

#include <functional>

#include "app/shell/app_overlay.h"
#include "app/shell/overlay_entry.h"

class KillSwitchBannerHost : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kReraise { 1000 };

    KillSwitchBannerHost(
        AppOverlay* overlay, KillSwitchSource* source, std::function<bool()> isChinese, QWidget* child, QObject* parent = nullptr);
    ~KillSwitchBannerHost() override;

    void start();
    bool isShown() const { return m_shown; }
    OverlayEntry* entry() const { return m_entry; }

private:
    void onEvent(const KillSwitchTransition& event);
    void reraise();
    void removeEntry();

    QPointer<AppOverlay> m_overlay;
    QPointer<KillSwitchSource> m_source;
    std::function<bool()> m_isChinese;
    QPointer<QWidget> m_child;
    std::optional<KillSwitchInfo> m_policy;
    QPointer<OverlayEntry> m_entry;
    TimerHandle m_timer;
    QMetaObject::Connection m_subscription;
    bool m_shown = false;
    // A newer policy arrived since the entry was built.
    bool m_policyChanged = false;
};
