#pragma once

// The LAN exposure dialog: the switch that shares the local proxy with the local network at
// the next connect, the credentials other devices use (the user "tarnwell" and a generated
// base32 password, shown masked until asked), the machine's LAN address and ready-to-paste
// SOCKS5 and HTTP addresses with copy buttons. Nothing is stored before Save; Save writes
// new credentials and then the switch, and puts the old credentials back when the switch
// cannot be stored.
//
// Keys: "lan_dialog", "lan_dialog_switch", "lan_dialog_address", "lan_dialog_user",
// "lan_dialog_password", "lan_dialog_password_toggle", "lan_dialog_regenerate",
// "lan_dialog_socks_url", "lan_dialog_http_url", "lan_dialog_copy_<what>" (address, user,
// password, socks_url, http_url), "lan_dialog_cancel", "lan_dialog_save".
//
// Threads: main thread.

#include "app/presenters/settings/lan_share.h"
#include "app/shell/kit/settings_dialog.h"
#include "app/system_net/lan/lan_proxy_credentials.h"

#include <qcoro/qcorotask.h>

#include <functional>

class CoreStateSource;
class DialogActionButton;
class QCheckBox;
class QVBoxLayout;
class SecureValueStore;
class SettingsService;
class ThemedLabel;

class LanExposureDialog : public SettingsDialog {
    Q_OBJECT
public:
    struct Sources {
        SettingsService* settings = nullptr;
        SecureValueStore* secrets = nullptr;
        CoreStateSource* core = nullptr; // nullptr: not connected
        std::function<QList<NetworkInterfaceAddresses>()> interfaces; // empty: the system's
    };

    // What the dialog opens with.
    struct State {
        bool enabled = false;
        LanProxyCredentials credentials { QString::fromLatin1(LanProxyCredentials::kDefaultUser), QString() };
        bool credentialsChanged = false;
        int socksPort = 21080;
        int httpPort = 21081;
    };

    LanExposureDialog(Sources sources, State state, QWidget* page, QWidget* parent = nullptr);

    // Reads the stored state, then shows the dialog above page; completes when it closed.
    static Future<void> open(QWidget* page, Sources sources);

    const State& state() const { return m_state; }
    std::optional<QString> lanAddress() const { return m_lanAddress; }
    bool passwordShown() const { return m_passwordShown; }

    void setEnabled(bool enabled);
    void togglePassword();
    void regenerate();
    void save();
    // The texts the copy buttons put on the clipboard.
    QString socksUrl() const;
    QString httpUrl() const;

private:
    void render();
    void copy(const QString& text);
    QCoro::Task<void> switchOn();
    QCoro::Task<void> runSave();

    Sources m_s;
    State m_state;
    QPointer<QWidget> m_page;
    bool m_passwordShown = false;
    bool m_switchingOn = false;
    bool m_saving = false;
    std::optional<QString> m_lanAddress;
    QCheckBox* m_switch;
    QWidget* m_details;
    ThemedLabel* m_address;
    QWidget* m_addressCopy;
    ThemedLabel* m_user;
    ThemedLabel* m_password;
    QWidget* m_toggle;
    ThemedLabel* m_socksUrl;
    ThemedLabel* m_httpUrl;
    DialogActionButton* m_save;
};
