#include "app/shell/kit/ui_visibility_source.h"

#include <QPointer>

static QPointer<UiVisibilitySource>& installedVisibility()
{
    static QPointer<UiVisibilitySource> source;
    return source;
}

UiVisibilitySource* UiVisibilitySource::instance()
{
    return installedVisibility();
}

void UiVisibilitySource::setInstance(UiVisibilitySource* source)
{
    installedVisibility() = source;
}
