#pragma once

// Shows the manual-proxy notice while connected, when the system proxy watchdog reports the
// proxy not in effect and the core service is not fail-closed. The watchdog's report has no
// change events, so it is rechecked every interval while the core service runs.

#include "app/presenters/core_state_source.h"
#include "app/runtime/clock.h"

#include <QPointer>

#include <functional>

#include "app/shell/app_overlay.h"
#include "app/shell/overlay_entry.h"

class ManualProxyNoticeHost : public QObject {
    Q_OBJECT
public:
    ManualProxyNoticeHost(
        AppOverlay* overlay, CoreStateSource* core, std::function<bool()> isChinese, Duration recheck, QObject* parent = nullptr);
    ~ManualProxyNoticeHost() override;

    void start();
    // Builds a shown bar again, in the language now in effect.
    void retranslate();
    bool isShown() const { return m_shown; }
    OverlayEntry* entry() const { return m_entry; }

private:
    void activate(bool running);
    void evaluate();
    void removeEntry();

    QPointer<AppOverlay> m_overlay;
    QPointer<CoreStateSource> m_core;
    std::function<bool()> m_isChinese;
    Duration m_recheck;
    TimerHandle m_timer;
    QPointer<OverlayEntry> m_entry;
    QList<QMetaObject::Connection> m_subscriptions;
    bool m_shown = false;
};
