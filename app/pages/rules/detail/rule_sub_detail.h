#pragma once

// One rule subscription, or one of the airport's default groups: its problems, its figures,
// its rules by action and the actions that fit it (edit, copy or convert, refresh, delete).
// Inside the list page it is embedded (the list handles back); it can also be a page of its
// own on the navigator.
//
// Threads: main thread. The record is looked up afresh at every redraw.

#include "app/routing/rule_sets/rule_subscription.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;
class RuleSubEditor;

class RuleSubDetail : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        QString subscriptionId;
        bool embedded = false;
        std::function<void()> onClose = {};
        std::function<void()> onChanged = {};
        std::function<void()> onRoutingChanged = {};
    };
    explicit RuleSubDetail(Inputs inputs, QWidget* parent = nullptr);
    ~RuleSubDetail() override;

    bool isRefreshing() const { return m_refreshing; }
    bool isConverting() const { return m_converting; }
    bool isShowingEntries() const { return m_showingEntries; }
    std::optional<RuleEntryAction> entriesFilter() const { return m_filter; }

    // Opens the rules, filtered to an action or not.
    void openEntries(std::optional<RuleEntryAction> filter);

private:
    void redraw();
    void buildBody(QVBoxLayout* column, const RuleSubscription& s);
    void closeEntries();
    void closePage();
    QCoro::Task<void> deleteFlow(RuleSubscription s);
    QCoro::Task<void> refreshFlow(QString id);
    QCoro::Task<void> convertFlow(RuleSubscription s);

    Inputs m_inputs;
    bool m_refreshing = false;
    bool m_converting = false;
    bool m_showingEntries = false;
    std::optional<RuleEntryAction> m_filter;
    int m_backHandler = 0;
    QVBoxLayout* m_outer;
    QWidget* m_content = nullptr;
    QPointer<RuleSubEditor> m_editor;
};
