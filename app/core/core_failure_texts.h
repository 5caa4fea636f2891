#pragma once

// Texts of a failed core start for the user and for support: the core's start-up error
// classes, the vantrel configuration error codes and the short form of an error.
//
// Threads: pure; any thread.

#include "app/runtime/json.h"

#include <QString>

#include <exception>
#include <optional>

namespace CoreFailureTexts {

// The user text for a failed start from the runtime status's error class, message and
// start-up snapshot (redacted), the core's error (redacted) and the caller's fallback.
QString classifyStartupFailure(const std::optional<QString>& coreError, const QString& fallback, const std::optional<Json>& status);
// The status's "last_startup_snapshot" when it is an object.
std::optional<Json> startupSnapshot(const std::optional<Json>& status);
// The code of the first known vantrel configuration error the text contains.
std::optional<QString> vantrelConfigErrorCode(const std::optional<QString>& text);
// The error's message, white space collapsed, cut to 220 characters plus "...".
QString shortErrorText(const std::exception_ptr& error);
QString shortErrorText(const QString& text);

} // namespace CoreFailureTexts
