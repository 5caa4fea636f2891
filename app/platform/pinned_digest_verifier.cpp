#include "app/platform/pinned_digest_verifier.h"

#include "app/platform/crypto.h"
#include "app/runtime/worker.h"

#include <QCryptographicHash>
#include <QFile>

PinnedDigestVerifier::PinnedDigestVerifier(QStringList acceptedDigests, LogSink log)
    : m_log(std::move(log))
{
    for (const QString& digest : acceptedDigests) {
        const QString normal = digest.trimmed().toLower();
        if (!normal.isEmpty())
            m_accepted << normal;
    }
}

std::optional<QString> PinnedDigestVerifier::fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return std::nullopt;
    return Crypto::hex(hash.result());
}

Future<bool> PinnedDigestVerifier::verify(const QString& path, const QString& shownPath)
{
    if (m_accepted.isEmpty()) {
        m_log(QStringLiteral("[ZynCore] No core library digest is pinned in this build; refusing to load (path=") + shownPath
            + QLatin1Char(')'));
        return Future<bool>::ready(false);
    }
    Completer<bool> verdict;
    // Hashing a library of several megabytes is file work: off the main thread.
    Future<std::optional<QString>> digest = runInWorker([path] { return fileDigest(path); });
    digest.onReady([digest, verdict, shownPath, accepted = m_accepted, log = m_log]() mutable {
        std::optional<QString> value;
        if (!digest.hasError())
            value = digest.result();
        if (!value) {
            log(QStringLiteral("[ZynCore] Library digest check unavailable: cannot read ") + shownPath);
            verdict.complete(false);
            return;
        }
        if (!accepted.contains(*value)) {
            log(QStringLiteral("[ZynCore] Library digest pin FAILED (sha256=") + *value + QStringLiteral(" path=") + shownPath
                + QLatin1Char(')'));
            verdict.complete(false);
            return;
        }
        log(QStringLiteral("[ZynCore] Library digest pin OK (path=") + shownPath + QLatin1Char(')'));
        verdict.complete(true);
    });
    return verdict.future();
}
