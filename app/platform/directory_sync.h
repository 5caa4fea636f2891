#pragma once

// The fsync of a directory that makes a rename into it durable: until it returns, a power cut
// can bring back the old name. Writers that replace a file through a temporary one call it
// after the rename; tests put a hook in its place to see that they do.
//
// Threads: any; a blocking file-system call. The hook is set before the writers run.

#include <QString>

#include <functional>

namespace DirectorySync {

// fsync(2) of directory; false when it cannot be opened or synced.
bool sync(const QString& directory);
// Takes the place of the real sync; an empty hook restores it.
void setHookForTests(std::function<bool(const QString& directory)> hook);

} // namespace DirectorySync
