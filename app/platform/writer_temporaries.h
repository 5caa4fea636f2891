#pragma once

// The names of the temporary files a writer puts beside the file it replaces carry its process
// id ("<file>.tmp-<pid>-<rest>"), so that a later process can tell the leftover of a writer that
// was killed inside a write from the file a live writer is still writing: a second instance of
// the client must never delete the first one's.
//
// Threads: any; blocking file-system calls.

#include <QDir>
#include <QString>
#include <QStringList>

#include <optional>

namespace WriterTemporaries {

// "<file>.tmp-<pid>-" with this process's id: the start of its temporary names for a file
// (given by name or by path).
QString prefixFor(const QString& file);
// The writer's process id of name when it is a temporary of fileName, else none.
std::optional<qint64> writerOf(const QString& fileName, const QString& name);
// Whether a process with this id runs (one of another user's counts too).
bool processRuns(qint64 pid);
// The names in dir of fileName's temporaries whose writer no longer runs; with ownToo also this
// process's own, for a caller that knows none of its writers is at work on the file.
QStringList leftovers(const QDir& dir, const QString& fileName, bool ownToo);

} // namespace WriterTemporaries
