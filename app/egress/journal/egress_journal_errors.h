#pragma once

// The three kinds of failure of the transactional egress journal. Each carries the journal's own
// text as its message; callers decide by type, never by wording.

#include "app/runtime/app_error.h"

#include <QString>

#include <optional>

// A record, a document or a reply that fails its strict reader.
class EgressJournalFormatError : public AppError {
public:
    explicit EgressJournalFormatError(const QString& message)
        : AppError(QStringLiteral("egress_journal_format"), message)
    {
    }
};

// A precondition of the journal that does not hold (a refused transition, a full ledger, a
// mismatched read-back, a worker that did not answer).
class EgressJournalStateError : public AppError {
public:
    explicit EgressJournalStateError(const QString& message)
        : AppError(QStringLiteral("egress_journal_state"), message)
    {
    }
};

// The failing system call and the errno it left.
struct EgressJournalOsError {
    QString message; // the call's name and " failed", as in "openat failed"
    int code = 0;

    bool operator==(const EgressJournalOsError&) const = default;
};

// A file operation of the journal that failed, with the path it concerned where there is one.
class EgressJournalFileSystemError : public AppError {
public:
    EgressJournalFileSystemError(
        const QString& message, std::optional<QString> path = std::nullopt, std::optional<EgressJournalOsError> osError = std::nullopt)
        : AppError(QStringLiteral("egress_journal_filesystem"), message)
        , m_path(std::move(path))
        , m_osError(std::move(osError))
    {
    }

    const std::optional<QString>& path() const noexcept { return m_path; }
    const std::optional<EgressJournalOsError>& osError() const noexcept { return m_osError; }

    // The message with its path and OS error, as a failure reply carries it.
    QString fullText() const;

private:
    std::optional<QString> m_path;
    std::optional<EgressJournalOsError> m_osError;
};
