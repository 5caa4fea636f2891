#include "app/startup/widgets/tracker_visibility_source.h"

#include "app/startup/ui_visibility_tracker.h"

TrackerVisibilitySource::TrackerVisibilitySource(UiVisibilityTracker& tracker, QObject* parent)
    : m_tracker(tracker)
{
    setParent(parent);
    connect(&tracker, &UiVisibilityTracker::hiddenChanged, this, &UiVisibilitySource::hiddenChanged);
}

bool TrackerVisibilitySource::isHidden() const
{
    return m_tracker.isHidden();
}
