#pragma once

// The plan store: the plans the service sells as a grid of cards (3 columns from 900
// pixels, 2 from 620, else 1), each with its headline price, its features and a buy marker;
// a tap on a card hands its plan to the host. Either it loads the plans itself and scrolls on
// its own (the shell's sub-page), or it shows the host's plans at their natural height inside
// the host's scrolling page (the subscription page).
//
// Keys: "plan_store_list" (the grid), "plan_store_card_N" and "plan_store_buy_N" (N from 1),
// "plan_store_error_state", "plan_store_retry_button", "plan_store_empty", "plan_store_loading",
// "plan_store_refresh".
//
// Threads: main thread. A load that ends after the screen is gone changes nothing.

#include "app/plans/plan.h"
#include "app/plans/plan_list_model.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class PlanOrderApi;
class QScrollArea;
class PlanGrid;

class V2BoardPlansScreen : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        std::function<void(const Plan&)> onSelectPlan;
        bool embedded = false;
        std::optional<qint64> currentPlanId;
        bool selfLoad = true;
        std::optional<QList<Plan>> plans;
        bool plansLoaded = false;
        bool plansFailed = false;
        std::function<void()> onRetry;
        PlanOrderApi* api = nullptr; // the self load's; nullptr: the process's
    };

    explicit V2BoardPlansScreen(Inputs inputs, QWidget* parent = nullptr);
    ~V2BoardPlansScreen() override;

    // The plan list load (start, retry, refresh); with host data, adopts it again.
    void load();
    void setHostData(std::optional<QList<Plan>> plans, bool plansLoaded, bool plansFailed);

    bool isLoading() const { return m_loading; }
    const std::optional<QString>& errorText() const { return m_errorText; }
    const QList<Plan>& plans() const { return m_model.plans(); }
    PlanGrid* grid() const { return m_grid; }

private:
    QCoro::Task<void> selfLoad();
    void show_();
    void showOnly(QWidget* view);
    void retry();

    Inputs m_in;
    PlanListModel m_model;
    bool m_loading = true;
    std::optional<QString> m_errorText;
    QWidget* m_loadingView = nullptr;
    QWidget* m_emptyView = nullptr;
    QWidget* m_errorHolder = nullptr;
    QWidget* m_gridHolder = nullptr;
    PlanGrid* m_grid = nullptr;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The cards of a plan list in columns by width, every card of one height.
class PlanGrid : public QWidget {
    Q_OBJECT
public:
    PlanGrid(
        PlanListModel* model, std::optional<qint64> currentPlanId, std::function<void(const Plan&)> onSelect, QWidget* parent = nullptr);
    int columns() const { return m_columns; }
    int cardHeight() const { return m_cardHeight; }
    QList<QWidget*> cards() const { return m_cards; }
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void place();
    int maxFeatureLines() const;

    PlanListModel* m_model;
    std::optional<qint64> m_current;
    std::function<void(const Plan&)> m_onSelect;
    QList<QWidget*> m_cards;
    QList<int> m_featureCounts;
    int m_columns = 1;
    int m_cardHeight = 228;
};
