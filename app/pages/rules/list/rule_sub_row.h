#pragma once

// One subscription on the rules list page: a drag handle, name and markers, a subtitle, the
// statistics line, the error line and the trailing copy, switch and delete controls. A tap
// anywhere else opens the subscription.
//
// Keys: "sub-" + id, with "-handle", "-title", "-truncated", "-refreshed", "-subtitle",
// "-stats", "-error", "-copy", "-switch" and "-delete" after it.
//
// Threads: main thread.

#include "app/pages/rules/list/rule_card.h"
#include "app/routing/rule_sets/rule_subscription.h"

#include <functional>
#include <optional>

class RuleSubRow : public RuleCard {
    Q_OBJECT
public:
    struct Inputs {
        RuleSubscription subscription;
        std::optional<LocalRuleDraftSyncState> syncState; // local-file groups
        bool refreshed = false;
        bool copying = false;
        std::function<void()> onOpen;
        std::function<void(bool)> onToggle;
        std::function<void()> onDelete;
        std::function<void()> onCopy;
        // The handle was pressed, moved, released: global vertical positions.
        std::function<void(int)> onDragMove;
        std::function<void(int)> onDragEnd;
    };

    explicit RuleSubRow(Inputs inputs, QWidget* parent = nullptr);

    // The texts of the row, for a subscription as given.
    static QString subtitleOf(const RuleSubscription& s, const std::optional<LocalRuleDraftSyncState>& syncState);
    static QString statisticsOf(const RuleSubscription& s);
    static bool isLocalFileGroup(const RuleSubscription& s);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Inputs m_inputs;
};
