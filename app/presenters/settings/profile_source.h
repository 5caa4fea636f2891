#pragma once

// What the profile page shows of the account, and its refresh. The plan, traffic, balance
// and e-mail come from the shell's account data (one load serves the subscription, profile
// and home pages); the device counts from the device list, cached in the session cache and
// fetched fresh on every refresh.
//
// Threads: main thread. changed() follows every change of snapshot() or version().

#include "app/identity/device_list_result.h"
#include "app/runtime/future.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

struct AccountFigures;

struct ProfileSnapshot {
    std::optional<QString> email;
    std::optional<QString> planName;
    double balance = 0; // yuan
    double usedGiB = 0;
    double totalGiB = 0;
    std::optional<QString> expiryText;
    bool planActive = true;
    bool noPlan = false;
    bool accountKnown = false; // a subscription has been loaded at least once
    int deviceCount = 0;
    int deviceLimit = 10;
    bool unlimitedDevices = false;

    void applyFigures(const AccountFigures& figures);
    // A failed result changes nothing; a limit below 0 keeps the limit and its flag.
    void applyDeviceList(const DeviceListResult& result);
};

class ProfileSource : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        std::function<const AccountFigures&()> figures;
        // ShellAccountData's reload; fails when the subscription or the user info did not load.
        std::function<Future<void>()> reloadAccount;
        std::function<Future<DeviceListResult>()> deviceList;
        // The session cache's device snapshot: online count and limit, or none.
        std::function<std::optional<std::pair<int, int>>()> cachedDevices;
        std::function<void(const DeviceListResult&)> storeDevices;
        std::function<QString()> appVersion;
        std::function<std::optional<QString>()> coreVersion;
    };

    explicit ProfileSource(Neighbours neighbours, QObject* parent = nullptr);

    ProfileSnapshot snapshot() const;
    QString appVersion() const { return m_n.appVersion ? m_n.appVersion() : QString(); }
    // "--" while the core's version is not known.
    QString coreVersionText() const;

    // Refreshes the account and the device list; fails with the account's error once both
    // have ended (the device list's failure alone changes nothing).
    Future<void> load();

    // The shell's figures or the runtime information changed.
    void notifyChanged() { emit changed(); }

signals:
    void changed();

private:
    Neighbours m_n;
    std::optional<DeviceListResult> m_devices;
};
