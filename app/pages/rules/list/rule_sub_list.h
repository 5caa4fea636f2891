#pragma once

// The rule subscriptions page of the current airport: the quota in use, a warning when
// global routing makes subscriptions ineffective, the airport's default groups and the
// user's own subscriptions in priority order, with import from a file, add, refresh,
// reorder, switch, delete, copy and open. An opened subscription's detail replaces the list
// in place; the shell's back action closes it first (the page registers a back handler
// while a detail is open).
//
// Keys: "rule_sub_list", "rule_subscription_loading", "rule_subscription_content",
// "rule_global_mode_warning", "rule_subscription_error", "rule_subscription_empty",
// "rule_subscription_drag_hint", "rule_subscription_refresh", "rule_subscription_file_import",
// "rule_subscription_import_progress", "rule_subscription_add", "rule_subscription_detail";
// the quota card's, the default groups card's and each row's own keys.
//
// Threads: main thread. Every flow checks after each wait that the page still exists and
// then shows nothing more, except that a copy still clears its mark.

#include "app/routing/rule_sets/rule_file_parser.h"
#include "app/routing/rule_sets/rule_subscription.h"
#include "app/routing/rule_sets/rule_subscription_entries.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>

class BackInterceptors;
class QScrollArea;
class QVBoxLayout;
class RoutingRulesApply;
class RuleSubscriptions;
class SettingsService;
class QPushButton;
class ProgressRing;

class RuleSubList : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        RuleSubscriptions* service = nullptr; // nullptr: the process's
        SettingsService* settings = nullptr; // the route mode; nullptr: the process's
        RoutingRulesApply* routing = nullptr; // nullptr: the process's
        BackInterceptors* backHandlers = nullptr; // nullptr: the shell's
        std::function<bool()> tunnelConnected; // empty: the core service's connected flag
        // The rule-file chooser; empty: the desktop file dialog.
        std::function<Future<std::optional<QString>>(const QWidget*)> pickFile;
    };

    explicit RuleSubList(Dependencies deps, QWidget* parent = nullptr);
    explicit RuleSubList(QWidget* parent = nullptr);
    ~RuleSubList() override;

    // The flows behind the controls.
    void importRuleFile();
    void addSubscription();
    void refreshAll();
    // Drag semantics: newIndex counts the positions before the row is taken out.
    void reorder(int oldIndex, int newIndex);
    void toggle(const RuleSubscription& subscription, bool enabled);
    void remove(const RuleSubscription& subscription);
    void copyDefaultGroup(const RuleSubscription& group);
    void open(const QString& subscriptionId);
    // Closes an open detail: true when there was one.
    bool handleBack();

    bool isLoading() const { return m_loading; }
    bool isImporting() const { return m_importing; }
    bool isRefreshing() const { return m_refreshing; }
    std::optional<QString> errorText() const { return m_errorText; }
    std::optional<QString> openSubscriptionId() const { return m_openId; }
    QSet<QString> copyingGroups() const { return m_copying; }
    // The ids of the subscriptions in the order shown.
    QStringList shownIds() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> firstLoad();
    QCoro::Task<void> importTask();
    QCoro::Task<void> runImport();
    QCoro::Task<void> watchImportSync(Future<RuleOperationOutcome> sync);
    QCoro::Task<void> addTask();
    QCoro::Task<void> refreshTask();
    QCoro::Task<void> reorderTask(QStringList ids);
    QCoro::Task<void> toggleTask(RuleSubscription subscription, bool enabled);
    QCoro::Task<void> removeTask(RuleSubscription subscription);
    QCoro::Task<void> copyTask(RuleSubscription group);
    QCoro::Task<void> reapplyRouting();

    RuleSubscriptions& service() const;
    BackInterceptors& backHandlers() const;
    RuleSubscriptionList shownSubscriptions() const;
    void rebuild();
    QWidget* buildList();
    QWidget* buildRow(const RuleSubscription& s, int index);
    void dragMoved(int globalY);
    void dragEnded(int index, int globalY);
    void placeFloatingButtons();
    void updateImportButton();
    void showDetail();

    Dependencies m_deps;
    bool m_loading = true;
    bool m_refreshing = false;
    bool m_importing = false;
    std::optional<QString> m_errorText;
    QHash<QString, bool> m_refreshedMarks;
    TimerHandle m_marksTimer;
    QSet<QString> m_copying;
    std::optional<QString> m_openId;
    std::optional<int> m_backHandlerId;
    // The order a running reorder shows until the service confirmed it.
    std::optional<QStringList> m_pendingOrder;

    QVBoxLayout* m_layout = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_detail = nullptr;
    QWidget* m_floating = nullptr;
    QWidget* m_floatingBand = nullptr;
    static constexpr int kFloatingGapAbove = 12;
    static constexpr int kFloatingGapBelow = 20;
    QPushButton* m_importButton = nullptr;
    ProgressRing* m_importSpinner = nullptr;
    QPushButton* m_addButton = nullptr;
    QList<QWidget*> m_rows;
};
