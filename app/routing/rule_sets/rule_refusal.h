#pragma once

// Why the service would not take one rule: the client's own reading of its line syntax, or the
// service's answer. The rule pages word each kind; diagnostic() is the English form for logs.

#include <QString>

#include <optional>

enum class RuleRefusalKind {
    containsHash, // the service cuts the line at "#"
    blank,
    leadingMarker, // detail: the "#", ";", "!" or "[" the line begins with
    controlChars,
    lineTooLong, // over 512 bytes
    geositeInvalid, // not a tag, or over 480 bytes
    geoipEmpty,
    geoipTooLong, // over 64 bytes
    geoipInvalid, // other than letters, digits, "_" and "-"
    domainEmpty,
    domainTooLong, // over 253 bytes
    domainForbiddenChar, // detail: the character
    domainEmptyLabel,
    domainLabelTooLong, // detail: the label, over 63 bytes
    keywordEmpty,
    keywordTooLong, // over 128 bytes
    keywordForbiddenChar, // detail: the character (a blank included)
    regexEmpty,
    regexTooLong, // over 480 characters
    regexControlChars,
    serviceRejected, // detail: the service's message, else code
};

struct RuleRefusal {
    RuleRefusalKind kind = RuleRefusalKind::blank;
    QString detail;
    std::optional<qint64> code;

    static RuleRefusal of(RuleRefusalKind kind, QString detail = {}) { return { kind, std::move(detail), std::nullopt }; }
    // The service's message when it gave one, else its code when it gave one.
    static RuleRefusal byService(QString message, std::optional<qint64> code)
    {
        const std::optional<qint64> shownCode = message.isEmpty() ? code : std::nullopt;
        return { RuleRefusalKind::serviceRejected, std::move(message), shownCode };
    }

    QString diagnostic() const;
    bool operator==(const RuleRefusal&) const = default;
};
