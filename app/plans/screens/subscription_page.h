#pragma once

// The root shell's second tab: the account's current plan in one card (name, status badge,
// end date, traffic total, used and remaining with a usage bar), the way to the order history
// (desktop layout only), and the plan store embedded below. It loads nothing itself: the shell
// hands it the figures of its account-data load and the actions, and builds it again when
// they change.
//
// Keys: "subscription_page", "subscription_current_card", "subscription_plan_name",
// "subscription_status_badge", "subscription_end_date", "subscription_total_value",
// "subscription_used_value", "subscription_remaining_value", "subscription_usage_bar",
// "subscription_view_orders", "subscription_inline_plans", "subscription_error_state",
// "subscription_retry_button", "subscription_loading".
//
// Threads: main thread.

#include "app/plans/plan.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class QVBoxLayout;
class V2BoardPlansScreen;

class SubscriptionPage : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        std::function<void(const Plan&)> onPurchasePlan;
        std::function<void()> onOpenOrders; // desktop layout only
        QList<Plan> plans;
        bool plansLoaded = false;
        bool plansFailed = false;
        bool userLoaded = false;
        std::function<void()> onRefresh;
        std::optional<QString> planName;
        std::optional<qint64> planId; // none until a subscription was loaded
        std::optional<bool> planActive;
        std::optional<QString> expiryText;
        double totalGb = 0;
        double usedGb = 0;
    };
    // What the page shows, as its state holds it.
    struct State {
        bool loading = true;
        QString planName;
        qint64 planId = 0;
        double totalGb = 0;
        double usedGb = 0;
        QString expiryText;
        bool planActive = true;
        bool noPlan = false;
    };

    explicit SubscriptionPage(Inputs inputs, QWidget* parent = nullptr);
    // New inputs from the shell: each changed input updates its part of the state.
    void setInputs(Inputs inputs);

    const State& state() const { return m_state; }
    // The usage bar's fill, 0 to 1.
    double usageFraction() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    QWidget* buildCard(QWidget* parent);
    void arrangeCard();

    Inputs m_in;
    State m_state;
    QVBoxLayout* m_root = nullptr;
    QWidget* m_content = nullptr;
    QWidget* m_card = nullptr;
    QBoxLayout* m_cardLayout = nullptr;
    QWidget* m_titleBlock = nullptr;
    QBoxLayout* m_titleLayout = nullptr;
    QWidget* m_badge = nullptr;
    QWidget* m_titleText = nullptr;
    QWidget* m_divider = nullptr;
    QWidget* m_traffic = nullptr;
    QWidget* m_ordersButton = nullptr;
    QBoxLayout* m_ordersRow = nullptr;
    V2BoardPlansScreen* m_plans = nullptr;
    int m_cardMode = -1;
};
