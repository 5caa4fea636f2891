#pragma once

// Shows the connection-lost bar while the crash recovery reconnects and the core service
// is not fail-closed.

#include "app/presenters/core_state_source.h"

#include <QPointer>

#include <functional>

#include "app/shell/app_overlay.h"
#include "app/shell/overlay_entry.h"

class ConnectionLostBannerHost : public QObject {
    Q_OBJECT
public:
    ConnectionLostBannerHost(AppOverlay* overlay, CoreStateSource* core, std::function<bool()> isChinese, QObject* parent = nullptr);
    ~ConnectionLostBannerHost() override;

    void start();
    // Builds a shown bar again, in the language now in effect.
    void retranslate();
    OverlayEntry* entry() const { return m_entry; }

private:
    void refresh();
    void removeEntry();

    QPointer<AppOverlay> m_overlay;
    QPointer<CoreStateSource> m_core;
    std::function<bool()> m_isChinese;
    QPointer<OverlayEntry> m_entry;
    QList<QMetaObject::Connection> m_subscriptions;
    bool m_lost = false;
};
