#include "app/core/startup_failure_text.h"

#include "app/core/core_document_readers.h"
#include "app/log/log_redaction.h"

#include <QStringList>

namespace {

std::optional<QString> startupFailureTextMember(const std::optional<Json>& object, const char* key)
{
    if (!object || !object->is_object())
        return std::nullopt;
    const auto it = object->find(key);
    return CoreDocument::optionalText(it == object->end() ? nullptr : &*it);
}

std::optional<QString> startupFailureTextRedacted(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    return redactSensitive(*text);
}

std::optional<QString> startupFailureTextPresent(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String("null"))
        return std::nullopt;
    return trimmed;
}

} // namespace

QString classifyStartupFailure(const std::optional<QString>& coreError, const QString& fallback, const std::optional<Json>& status)
{
    const std::optional<QString> errorClass = startupFailureTextMember(status, "last_error_class");
    const std::optional<QString> message = startupFailureTextRedacted(startupFailureTextMember(status, "last_error_message"));
    std::optional<Json> snapshot;
    if (status && status->is_object()) {
        const auto it = status->find("last_startup_snapshot");
        if (it != status->end() && it->is_object())
            snapshot = *it;
    }
    const std::optional<QString> stage = startupFailureTextMember(snapshot, "stage");
    const std::optional<QString> detail = startupFailureTextRedacted(startupFailureTextMember(snapshot, "detail"));
    const std::optional<QString> core = startupFailureTextRedacted(startupFailureTextPresent(coreError));

    const std::optional<QString> text = message ? message : core;
    if (errorClass == QLatin1String("retryable_warmup"))
        return text ? QStringLiteral("Core warmup timed out. Retry this node once. Details: ") + *text
                    : QStringLiteral("Core warmup timed out. Retry this node once.");
    if (errorClass == QLatin1String("capability_missing"))
        return text.value_or(QStringLiteral("This node requires a capability that is not available in this app version."));
    if (errorClass == QLatin1String("route_fallback_recommended"))
        return text ? QStringLiteral("This route failed. Try another node or route mode. Details: ") + *text
                    : QStringLiteral("This route failed. Try another node or route mode.");
    if (errorClass == QLatin1String("auth_or_policy"))
        return text.value_or(QStringLiteral("Connection blocked by account, device, or policy state."));
    if (errorClass == QLatin1String("fatal_config"))
        return text.value_or(fallback);

    QStringList pieces;
    if (message)
        pieces.append(*message);
    if (core && core != message)
        pieces.append(*core);
    if (stage)
        pieces.append(QStringLiteral("stage=") + *stage + (detail ? QStringLiteral(" (") + *detail + QLatin1Char(')') : QString()));
    if (pieces.isEmpty())
        return fallback;
    return fallback + QStringLiteral(". ") + pieces.join(QStringLiteral(" | "));
}
