#pragma once

// Accepts a library whose SHA-256 is one of the pinned digests (lower-case hex). With no
// digest pinned nothing is accepted: an unpinned build loads no core at all.

#include "app/platform/core_library_verifier.h"

#include <QStringList>

class PinnedDigestVerifier final : public CoreLibraryVerifier {
public:
    PinnedDigestVerifier(QStringList acceptedDigests, LogSink log);

    Future<bool> verify(const QString& path, const QString& shownPath) override;

    // Lower-case hex SHA-256 of the file, or none when it cannot be read. Blocking.
    static std::optional<QString> fileDigest(const QString& path);

private:
    QStringList m_accepted;
    LogSink m_log;
};
