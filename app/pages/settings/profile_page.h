#pragma once

// The Profile tab: the account at a glance (e-mail, plan and its state, balance, used and
// total traffic, expiry, usage bar) and the account actions (devices, orders, password reset,
// connection mode while the shell shows its bottom bar, which has no Settings, theme mode), the help actions (support chat while the
// service offers it, help centre, terms, privacy, update check, core version) and logout.
// Below 600 pixels one column; from there two (the account card and actions at 330 pixels
// on the left, the figures and help on the right).
//
// It shows at once what is known and refreshes in the background; while nothing is known
// yet a progress ring stands in, and a refresh that fails then shows the error panel with
// Retry. Navigation is the shell's: the page only calls the actions it was given.
//
// Keys: "profile_page", "profile_loading", "profile_error_state", "profile_retry_button",
// "profile_user_summary", "profile_account_card", "profile_account_actions",
// "profile_support_actions", "profile_logout_button" (its surface "profile_logout"),
// "profile_devices", "profile_order_history", "profile_change_password",
// "profile_network_settings", "profile_theme_leading_icon", "profile_theme_dark",
// "profile_theme_system", "profile_theme_light", "profile_selected_theme_mode" (a property
// of the selected one), "profile_personal_color_button", "profile_customer_service", "profile_help", "profile_terms",
// "profile_privacy", "profile_check_updates", "profile_core_version".
//
// Threads: main thread.

#include "app/presenters/settings/profile_source.h"
#include "app/storage/app_theme_mode.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class AppThemeController;
class QScrollArea;
class QVBoxLayout;
class SettingsService;

class ProfilePage : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openDevices;
        std::function<void()> openOrders;
        std::function<void()> changePassword; // empty: no row
        std::function<void()> openNetworkSettings;
        std::function<void()> openHelp; // empty: no row
        std::function<void()> openTerms;
        std::function<void()> openPrivacy;
        std::function<void()> openCustomerService; // empty: the service offers no chat
        std::function<void()> openBundleRuntime; // empty: no row
        std::function<void()> checkForUpdates;
        std::function<void()> logout;
    };

    // theme: the controller whose branding colours the personal colour editor starts from;
    // nullptr: the process's.
    ProfilePage(Actions actions, ProfileSource* source, SettingsService* settings, QWidget* parent = nullptr,
        const AppThemeController* theme = nullptr);

    // The personal colour button's action.
    void openPersonalColors();

    // Runs on creation, from the refresh button and from Retry; never fails.
    Future<void> load();

    bool loading() const { return m_loading; }
    std::optional<QString> errorText() const { return m_errorText; }
    bool wideLayout() const { return m_wide; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> runLoad();
    void rebuild();
    QWidget* buildSummary(const ProfileSnapshot& s, bool withHeader);
    QWidget* buildAccountCard(const ProfileSnapshot& s);
    QWidget* buildAccountActions(const ProfileSnapshot& s);
    QWidget* buildHelpActions();
    QWidget* buildLogout();
    QWidget* sectionTitle(const QString& text);

    Actions m_actions;
    QPointer<ProfileSource> m_source;
    SettingsService* m_settings;
    const AppThemeController* m_theme;
    bool m_loading = false;
    bool m_wide = false;
    bool m_shellHasSettings = true;
    int m_padding = 16;
    std::optional<QString> m_errorText;
    QVBoxLayout* m_layout;
    QWidget* m_content = nullptr;
    QPointer<QScrollArea> m_scroll;
    int m_generation = 0;
};
