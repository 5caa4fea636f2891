#pragma once

#include "app/platform/tray_icon.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>

// The tray icon on the desktop's notification area (StatusNotifierItem or XEmbed).
class QtTrayIcon final : public TrayIcon {
    Q_OBJECT
public:
    explicit QtTrayIcon(QObject* parent = nullptr);
    ~QtTrayIcon() override;

    bool isAvailable() const override;
    bool setIcon(const QString& path) override;
    void setToolTip(const QString& text) override;
    void setContextMenu(const QList<TrayMenuItem>& items) override;

private:
    QSystemTrayIcon m_icon;
    std::unique_ptr<QMenu> m_menu;
};
