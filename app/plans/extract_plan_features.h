#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The feature lines of a plan's content: JSON walked for "feature"/"name"/"label" and their
// "features", "content" and "content_extra"; otherwise the text itself. Tags are stripped
// (line breaks kept), lines split at line breaks and ";", one leading bullet removed, empty and
// repeated lines dropped.
QStringList extractPlanFeatures(const std::optional<QString>& content);
