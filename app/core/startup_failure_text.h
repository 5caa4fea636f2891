#pragma once

// The user-facing text of a core start that failed: the core's own error class decides where
// it has one, else the fallback with whatever the core said, redacted.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

QString classifyStartupFailure(const std::optional<QString>& coreError, const QString& fallback, const std::optional<Json>& status);
