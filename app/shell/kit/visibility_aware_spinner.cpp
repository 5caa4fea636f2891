#include "app/shell/kit/visibility_aware_spinner.h"

#include "app/shell/kit/ui_visibility_source.h"

VisibilityAwareSpinner::VisibilityAwareSpinner(UiVisibilitySource* visibility, QWidget* parent)
    : ProgressRing(role::fixed(0xFFFFFFFF), 2, parent)
{
    setObjectName(QStringLiteral("visibility_aware_spinner"));
    if (!visibility)
        visibility = UiVisibilitySource::instance();
    if (!visibility)
        return;
    auto follow = [this](bool hidden) { setValue(hidden ? std::optional<double>(0.5) : std::nullopt); };
    follow(visibility->isHidden());
    connect(visibility, &UiVisibilitySource::hiddenChanged, this, follow);
}
