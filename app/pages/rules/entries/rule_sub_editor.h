#pragma once

// The rules of one editable rule subscription, page by page: search by host, add a rule,
// change a rule's action, delete a rule, merge a rule file. Every edit is in force on this
// machine at once and goes to the service in the background; the page says how many changes
// wait for the cloud and reloads the routing rules of a running connection after each edit.
//
// Threads: main thread. The subscription's rules and queued changes live in RuleSubscriptions;
// the page keeps only what it shows.

#include "app/routing/rule_sets/rule_subscription.h"
#include "app/routing/rule_sets/rule_subscription_entries.h"
#include "app/routing/rules/routing_rules_apply.h"
#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QWidget>

#include <functional>
#include <optional>

class AppTextField;
class QLabel;
class QPushButton;
class RuleEntryListView;

class RuleSubEditor : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        RuleSubscription subscription;
        bool embedded = false;
        std::function<void()> onChanged = {};
        std::optional<RuleEntryAction> actionFilter = std::nullopt;
        // nullptr: the process-wide one.
        RoutingRulesApply* routing = nullptr;
    };
    static constexpr Duration kSearchDebounce = std::chrono::milliseconds(300);

    explicit RuleSubEditor(Inputs inputs, QWidget* parent = nullptr);
    ~RuleSubEditor() override;

    // The next page, unless one is loading or the last one came.
    void loadNextPage();
    // The add step for an entry the add dialog returned.
    void addEntry(const RuleEntry& entry);
    void changeAction(const RuleEntry& entry, RuleEntryAction action);
    // A confirmed delete of the entry.
    void deleteEntry(const RuleEntry& entry);
    // The delete-rule question; true only on an explicit confirmation.
    Future<bool> confirmDeleteRule(const RuleEntry& entry);
    // The routing reload after an edit, with its toasts.
    void applyRoutingAfterEdit();
    // Merges the rule file at path into the group (the file chooser gave it).
    void mergeImportFile(const QString& path);

    const RuleEntryList& loadedEntries() const { return m_loaded; }
    RuleEntryList visibleEntries();
    bool isLoading() const { return m_loading; }
    bool isExhausted() const { return m_exhausted; }
    std::optional<QString> errorText() const { return m_errorText; }
    QString query() const { return m_query; }
    int generation() const { return m_generation; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> loadTask();
    QCoro::Task<void> addTask(RuleEntry entry);
    QCoro::Task<void> changeTask(RuleEntry entry, RuleEntryAction action);
    QCoro::Task<void> deleteTask(RuleEntry entry);
    QCoro::Task<void> routingTask();
    QCoro::Task<void> importTask(QString path);
    // After a successful edit: the owner told, the routing reloaded, the cloud watched.
    void afterEdit(const LocalRuleEditResult& result);
    void watchSync(Future<RuleOperationOutcome> sync);
    // The loaded entries changed: a new generation, the page redrawn.
    void bump();
    void redraw();
    void placeButtons();
    RuleEntryList overlaid(const RuleEntryList& entries);
    QString subscriptionId() const { return m_inputs.subscription.id; }

    Inputs m_inputs;
    RoutingRulesApply& m_routing;
    RuleEntryList m_loaded;
    std::optional<QString> m_cursor;
    bool m_loading = false;
    bool m_exhausted = false;
    std::optional<QString> m_errorText;
    QString m_query;
    int m_generation = 0;
    TimerHandle m_debounce;

    struct VisibleCache {
        int generation = -1;
        std::optional<RuleEntryAction> filter;
        QString query;
        RuleEntryList entries;
    } m_visible;

    QLabel* m_banner;
    AppTextField* m_search;
    QLabel* m_error;
    RuleEntryListView* m_list;
    QWidget* m_buttons;
    QPushButton* m_import;
    QPushButton* m_add;
};
