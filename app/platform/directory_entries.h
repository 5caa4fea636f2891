#pragma once

// The names in an open directory, read through a duplicate of its descriptor so the caller's
// descriptor stays usable. "." and ".." are left out.
//
// Threads: any; blocking.

#include <QByteArray>
#include <QList>

#include <optional>

// nullopt when the directory cannot be read; errno then says why.
std::optional<QList<QByteArray>> directoryEntryNames(int directoryFd);
