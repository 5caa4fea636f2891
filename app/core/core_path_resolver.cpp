#include "app/core/core_path_resolver.h"

#include "app/core/core_errors.h"
#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/runtime/worker.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

std::optional<QString>& recordedDigest()
{
    static std::optional<QString> digest;
    return digest;
}

QByteArray fileSha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw CoreStateError(QStringLiteral("cannot read ") + path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        throw CoreStateError(QStringLiteral("cannot read ") + path);
    return hash.result();
}

bool isMirroredDataFile(const QString& name)
{
    // The core's own data; ".so", ".dll" and ".dylib" files are code and stay where they are.
    return name.endsWith(QLatin1String(".dat")) || name.endsWith(QLatin1String(".bin"));
}

} // namespace

CorePathResolver::MirrorOutcome CorePathResolver::mirrorBlocking(const QString& sourceDir, const QString& mirrorDir)
{
    const QDir source(sourceDir);
    if (!source.exists())
        throw CoreStateError(QStringLiteral("bundled data dir missing: ") + sourceDir);
    if (!QDir().mkpath(mirrorDir))
        throw CoreStateError(QStringLiteral("cannot create ") + mirrorDir);
    MirrorOutcome outcome;
    outcome.directory = mirrorDir;
    const QFileInfoList entries = source.entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (!isMirroredDataFile(name) || name.startsWith(QLatin1String("libzyncore")) || name == QLatin1String("zyncore.dll"))
            continue;
        const QString target = QDir(mirrorDir).filePath(name);
        const QFileInfo targetInfo(target);
        if (targetInfo.exists() && targetInfo.size() == entry.size()) {
            const QByteArray a = fileSha256(entry.filePath());
            const QByteArray b = fileSha256(target);
            if (Crypto::constantTimeEquals(a, b)) {
                ++outcome.skipped;
                if (name == QLatin1String("rs.bin"))
                    outcome.ruleSetDigest = Crypto::hex(a);
                continue;
            }
        }
        if (QFile::exists(target) && !QFile::remove(target))
            throw CoreStateError(QStringLiteral("cannot replace ") + target);
        if (!QFile::copy(entry.filePath(), target))
            throw CoreStateError(QStringLiteral("cannot copy ") + entry.filePath() + QStringLiteral(" to ") + target);
        ++outcome.copied;
        if (name == QLatin1String("rs.bin"))
            outcome.ruleSetDigest = Crypto::hex(fileSha256(target));
    }
    return outcome;
}

Future<QString> CorePathResolver::mirrorDataDir(const QString& sourceDir, const QString& mirrorDir)
{
    Future<MirrorOutcome> work = runInWorker([sourceDir, mirrorDir] { return mirrorBlocking(sourceDir, mirrorDir); });
    Completer<QString> out;
    work.onReady([work, out]() mutable {
        if (work.hasError()) {
            out.fail(work.error());
            return;
        }
        const MirrorOutcome outcome = work.result();
        if (outcome.ruleSetDigest)
            recordedDigest() = outcome.ruleSetDigest;
        appLog(QStringLiteral("[CorePathResolver] Data mirror → ") + outcome.directory + QStringLiteral(": copied=")
            + QString::number(outcome.copied) + QStringLiteral(", skipped=") + QString::number(outcome.skipped)
            + QStringLiteral(" (content-matched)"));
        out.complete(outcome.directory);
    });
    return out.future();
}

std::optional<QString> CorePathResolver::ruleSetDataDigest()
{
    return recordedDigest();
}
