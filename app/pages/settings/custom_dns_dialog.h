#pragma once

// The custom DNS servers dialog: two fields (the second optional) for at most two literal
// IP addresses that replace the airport's DNS list at the next connect. Save checks each
// entry strictly (an address that parses as IPv4 or IPv6), reports the first bad one under
// the first field, and stores the list (an empty list removes the setting). A storage
// failure keeps the dialog open with "Save failed. Please retry.".
//
// Keys: "custom_dns_dialog", "custom_dns_first", "custom_dns_second", "custom_dns_error",
// "custom_dns_cancel", "custom_dns_save".
//
// Threads: main thread.

#include "app/shell/kit/settings_dialog.h"

#include <qcoro/qcorotask.h>

class AppTextField;
class DialogActionButton;
class SettingsService;
class ThemedLabel;

class CustomDnsDialog : public SettingsDialog {
    Q_OBJECT
public:
    CustomDnsDialog(SettingsService& settings, QWidget* page, QWidget* parent = nullptr);

    static Future<QVariant> open(QWidget* page, SettingsService& settings);

    void save();
    QString errorText() const;

private:
    void setError(const std::optional<QString>& error);
    QCoro::Task<void> runSave(QStringList servers);

    SettingsService& m_settings;
    QPointer<QWidget> m_page;
    bool m_busy = false;
    AppTextField* m_first;
    AppTextField* m_second;
    ThemedLabel* m_error;
    DialogActionButton* m_save;
};
