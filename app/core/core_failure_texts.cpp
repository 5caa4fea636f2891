/*
 * Turns the core's start-up status and raw errors into short texts for people and fixed codes for
 * support. classifyStartupFailure() reads the status fields, redacts the free texts and either
 * picks a sentence by error class or joins the known pieces behind the caller's fallback. The
 * other functions work alone: one maps known message fragments to codes, the others shorten an
 * error to one line.
 */
#include "app/core/core_failure_texts.h"

#include "app/core/core_document_readers.h"
#include "app/log/log_redaction.h"
#include "app/runtime/app_error.h"

#include <QRegularExpression>

namespace CoreFailureTexts {

namespace {

// Keeps an absent text absent, so the caller can still tell a missing message from a redacted one.
std::optional<QString> redacted(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    return redactSensitive(*text);
}

} // namespace

std::optional<Json> startupSnapshot(const std::optional<Json>& status)
{
    return CoreDocument::copyJsonMap(CoreDocument::member(status, "last_startup_snapshot"));
}

// A known error class decides the text at once, and stage and detail are then left out. A missing
// or unknown class falls through to the joined form at the end.
QString classifyStartupFailure(const std::optional<QString>& coreError, const QString& fallback, const std::optional<Json>& status)
{
    using CoreDocument::member;
    using CoreDocument::optionalText;
    const std::optional<QString> errorClass = optionalText(member(status, "last_error_class"));
    const std::optional<QString> message = redacted(optionalText(member(status, "last_error_message")));
    const std::optional<Json> snapshot = startupSnapshot(status);
    const std::optional<QString> stage = optionalText(member(snapshot, "stage"));
    const std::optional<QString> detail = redacted(optionalText(member(snapshot, "detail")));
    std::optional<QString> core;
    if (coreError) {
        // Wrapped as Json so that the core's error passes through the same optionalText() reader
        // as the status fields.
        const Json text = toJson(*coreError);
        core = redacted(optionalText(&text));
    }
    // The status message wins over the core's error; the sentences by class use only this one.
    const std::optional<QString> text = message ? message : core;
    if (errorClass) {
        if (*errorClass == QLatin1String("retryable_warmup"))
            return text ? QStringLiteral("Core warmup timed out. Retry this node once. Details: ") + *text
                        : QStringLiteral("Core warmup timed out. Retry this node once.");
        if (*errorClass == QLatin1String("capability_missing"))
            return text ? *text : QStringLiteral("This node requires a capability that is not available in this app version.");
        if (*errorClass == QLatin1String("route_fallback_recommended"))
            return text ? QStringLiteral("This route failed. Try another node or route mode. Details: ") + *text
                        : QStringLiteral("This route failed. Try another node or route mode.");
        if (*errorClass == QLatin1String("auth_or_policy"))
            return text ? *text : QStringLiteral("Connection blocked by account, device, or policy state.");
        if (*errorClass == QLatin1String("fatal_config"))
            return text ? *text : fallback;
    }
    QStringList pieces;
    if (message)
        pieces << *message;
    // Compared after redaction, so a core error equal to the status message is not shown twice.
    if (core && core != message)
        pieces << *core;
    // The detail appears only beside a stage; without a stage it is dropped.
    if (stage)
        pieces << QStringLiteral("stage=") + *stage + (detail ? QStringLiteral(" (") + *detail + QLatin1Char(')') : QString());
    if (pieces.isEmpty())
        return fallback;
    // With fallback "Start failed", message "port busy", stage "tun" and detail "denied" this
    // gives "Start failed. port busy | stage=tun (denied)".
    return fallback + QStringLiteral(". ") + pieces.join(QStringLiteral(" | "));
}

std::optional<QString> vantrelConfigErrorCode(const std::optional<QString>& text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    // Searched from the top as case-sensitive fragments, so when a text holds two of them the
    // earlier row decides.
    static const std::pair<const char*, const char*> table[] = {
        { "vantrel outbound: tls.publicKey", "vantrel_publickey_invalid" },
        { "vantrel outbound: tls.shortId required when publicKey set", "vantrel_reality_missing_shortid" },
        { "vantrel outbound: tls.sni required", "vantrel_missing_sni" },
        { "vantrel outbound: master_key_hex", "vantrel_masterkey_invalid" },
        { "vantrel outbound: user_id_hex", "vantrel_userid_invalid" },
        { "vantrel outbound: tls.h2InitialWindowSize=", "vantrel_h2_window_oob" },
        { "vantrel outbound: unknown transport_pref entry", "vantrel_unknown_transport" },
        { "vantrel outbound: no transports available", "vantrel_no_transports" },
    };
    for (const auto& [key, code] : table)
        if (text->contains(QString::fromLatin1(key)))
            return QString::fromLatin1(code);
    return std::nullopt;
}

QString shortErrorText(const QString& text)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    // Works on a copy because replace() changes the string in place.
    QString collapsed = QString(text).replace(space, QStringLiteral(" ")).trimmed();
    // A text of exactly 220 characters stays whole; one of 221 becomes 223 with the dots.
    if (collapsed.size() > 220)
        collapsed = collapsed.left(220) + QStringLiteral("...");
    return collapsed;
}

// Rethrows to learn the type. Anything caught by neither typed handler leaves the try block and is
// described below.
QString shortErrorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return shortErrorText(e.message());
    } catch (const std::exception& e) {
        return shortErrorText(QString::fromUtf8(e.what()));
    } catch (...) {
    }
    return shortErrorText(describeException(error));
}

} // namespace CoreFailureTexts
