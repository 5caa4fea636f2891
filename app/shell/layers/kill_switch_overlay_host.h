#pragma once

// Shows the kill-switch-active bar while the core service holds traffic blocked
// (fail-closed), with the user's disconnect as the way back online.

#include "app/presenters/core_state_source.h"

#include <QPointer>

#include <functional>

#include "app/shell/app_overlay.h"
#include "app/shell/overlay_entry.h"

class KillSwitchOverlayHost : public QObject {
    Q_OBJECT
public:
    KillSwitchOverlayHost(AppOverlay* overlay, CoreStateSource* core, std::function<bool()> isChinese, QObject* parent = nullptr);
    ~KillSwitchOverlayHost() override;

    void start();
    OverlayEntry* entry() const { return m_entry; }

private:
    void onFailClosed(bool failClosed);
    void removeEntry();

    QPointer<AppOverlay> m_overlay;
    QPointer<CoreStateSource> m_core;
    std::function<bool()> m_isChinese;
    QPointer<OverlayEntry> m_entry;
    QMetaObject::Connection m_subscription;
};
