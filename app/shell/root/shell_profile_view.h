#pragma once

// The Profile tab until the profile page is built: only the actions the running client
// needs (change password while the service offers it, check for updates, the network
// settings, the tools page until the settings page offers it, logout), each a button under
// its key.

#include <QWidget>

#include <functional>

class ShellProfileView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> changePassword; // none: the service does not offer it
        std::function<void()> checkForUpdates;
        std::function<void()> openNetworkSettings;
        std::function<void()> openOrderHistory;
        std::function<void()> openTools;
        std::function<void()> openBundleRuntime;
        std::function<void()> logout;
    };

    explicit ShellProfileView(Actions actions, QWidget* parent = nullptr);
};
