#pragma once

// The account's devices: the device limit, how many are online, one card per registered
// device (the current one marked, and not removable here) and a few tips. Shown embedded in
// the root shell (no header bar) or as a page of its own with a header bar (back, refresh).
//
// It loads when created, and again on refresh, retry and after a removal; while loading it
// shows only a progress indicator and keeps the previous list until a load replaces it.
// Every state change after a wait first checks that the page is still there.
//
// Keys (object names): "device_management_page", "device_management_back_button",
// "device_management_refresh_button", "device_management_loading", "device_management_error"
// (its retry button "device_management_retry_button"), "device_management_content",
// "device_management_limit", "device_management_online_count", "device_management_online_bar",
// "device_management_empty", "device_management_tips", and per device "device_card_" + its
// identifier holding "device_card_name", "device_card_current_badge", "device_card_status",
// "device_card_last_active" and "device_card_remove_button".
//
// Threads: main thread. loaded() after every load has ended (success or failure);
// removalFinished() when a removal flow has ended.

#include "app/identity/device_info.h"
#include "app/identity/device_note.h"
#include "app/identity/device_remove_result.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

class AppLocalizations;
class Clock;
class DeviceManager;
class QPushButton;
class QVBoxLayout;

class DeviceManagementPage : public QWidget {
    Q_OBJECT
public:
    // manager: the process-wide one when none is given.
    explicit DeviceManagementPage(bool embedded, DeviceManager* manager = nullptr, Clock* clock = nullptr, QWidget* parent = nullptr);

    // Pushes a page of its own on the navigator above context; nullptr without one.
    static DeviceManagementPage* open(const QWidget* context, DeviceManager* manager = nullptr);

    void load();
    void confirmRemove(const DeviceInfo& device);

    // "now", <n>"m", <n>"h", <n>"d", else the month and day ("3/7") of the local time that many
    // seconds after the epoch, as seen at now.
    static QString formatLastActive(qint64 seconds, const QDateTime& now);
    // The device manager's own outcome as the user reads it.
    static QString noteText(const AppLocalizations& l10n, DeviceNote note);
    // A failed removal as the user reads it: the manager's note, a refusal the client words in
    // the user's language, or the service's own message; empty when it has none.
    static QString refusalText(const AppLocalizations& l10n, const DeviceRemoveResult& result);

    bool isLoading() const { return m_loading; }
    const std::optional<QString>& error() const { return m_error; }
    const QList<DeviceInfo>& devices() const { return m_devices; }
    qint64 maxDevices() const { return m_maxDevices; }
    bool unlimited() const { return m_unlimited; }

signals:
    void loaded();
    void removalFinished();

private:
    static QCoro::Task<void> runLoad(QPointer<DeviceManagementPage> page, DeviceManager* manager);
    static QCoro::Task<void> runRemoval(QPointer<DeviceManagementPage> page, DeviceManager* manager, DeviceInfo device);
    void rebuild();
    QWidget* buildContent();
    QWidget* buildDeviceCard(const DeviceInfo& device);
    QString traceLabel() const;

    bool m_embedded;
    DeviceManager* m_manager;
    Clock* m_clock;
    bool m_loading = true;
    std::optional<QString> m_error;
    QList<DeviceInfo> m_devices;
    qint64 m_maxDevices = 0;
    bool m_unlimited = false;
    int m_loadGeneration = 0;
    QPushButton* m_refresh = nullptr;
    QVBoxLayout* m_bodyLayout = nullptr;
    QPointer<QWidget> m_body;
};
