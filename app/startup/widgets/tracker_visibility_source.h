#pragma once

#include "app/shell/kit/ui_visibility_source.h"

class UiVisibilityTracker;

// The kit's view of whether the user interface is hidden, from the desktop lifecycle's
// visibility tracker. Main thread; hiddenChanged() follows the tracker's.
class TrackerVisibilitySource final : public UiVisibilitySource {
    Q_OBJECT
public:
    explicit TrackerVisibilitySource(UiVisibilityTracker& tracker, QObject* parent = nullptr);

    bool isHidden() const override;

private:
    UiVisibilityTracker& m_tracker;
};
