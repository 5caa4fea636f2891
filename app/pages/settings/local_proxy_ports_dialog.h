#pragma once

// The local proxy ports dialog: the SOCKS5 listener switch and the two listener ports,
// checked as the user types (1024..65535, the two must differ); Save stores both ports
// explicitly and the switch when it changed, putting the ports back when the switch cannot
// be stored; Reset removes both port settings. Success closes with true (the opener then
// restarts a running connection), Cancel with false.
//
// Keys: "local_ports_dialog", "local_ports_socks_switch", "local_ports_socks",
// "local_ports_socks_error", "local_ports_http", "local_ports_http_error",
// "local_ports_reset", "local_ports_cancel", "local_ports_save".
//
// Threads: main thread.

#include "app/shell/kit/settings_dialog.h"

#include <qcoro/qcorotask.h>

class AppTextField;
class DialogActionButton;
class QCheckBox;
class SettingsService;
class ThemedLabel;

class LocalProxyPortsDialog : public SettingsDialog {
    Q_OBJECT
public:
    LocalProxyPortsDialog(SettingsService& settings, QWidget* page, QWidget* parent = nullptr);

    // Shows the dialog above page; the result as SettingsDialog describes it.
    static Future<QVariant> open(QWidget* page, SettingsService& settings);

    void save();
    void reset();
    bool busy() const { return m_busy; }

private:
    void render();
    QCoro::Task<void> runSave(int socks, int http, bool socksEnabled);
    QCoro::Task<void> runReset();

    SettingsService& m_settings;
    QPointer<QWidget> m_page;
    bool m_busy = false;
    std::optional<QString> m_saveError;
    QCheckBox* m_socksSwitch;
    AppTextField* m_socks;
    AppTextField* m_http;
    ThemedLabel* m_socksError;
    ThemedLabel* m_httpError;
    DialogActionButton* m_reset;
    DialogActionButton* m_save;
};
