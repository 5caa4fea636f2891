#include "app/platform/writer_temporaries.h"

#include <limits>

#include <cerrno>

#include <signal.h>
#include <unistd.h>

namespace WriterTemporaries {

QString prefixFor(const QString& file)
{
    return file + QStringLiteral(".tmp-") + QString::number(qint64(::getpid())) + QLatin1Char('-');
}

std::optional<qint64> writerOf(const QString& fileName, const QString& name)
{
    const QString start = fileName + QStringLiteral(".tmp-");
    if (!name.startsWith(start))
        return std::nullopt;
    const qsizetype dash = name.indexOf(QLatin1Char('-'), start.size());
    if (dash <= start.size() || dash - start.size() > 10 || dash + 1 >= name.size())
        return std::nullopt;
    const QStringView digits = QStringView(name).mid(start.size(), dash - start.size());
    for (QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    const qint64 pid = digits.toLongLong();
    if (pid <= 0)
        return std::nullopt;
    return pid;
}

bool processRuns(qint64 pid)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QStringList leftovers(const QDir& dir, const QString& fileName, bool ownToo)
{
    QStringList stale;
    const qint64 own = qint64(::getpid());
    const QStringList names
        = dir.entryList({ fileName + QStringLiteral(".tmp-*") }, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString& name : names) {
        const std::optional<qint64> writer = writerOf(fileName, name);
        if (!writer)
            continue;
        if (*writer == own ? ownToo : !processRuns(*writer))
            stale.append(name);
    }
    return stale;
}

} // namespace WriterTemporaries
