#pragma once

// Deletes the application's own leftovers in a temporary folder that other users and
// programs share. Only direct entries of the folder are considered; an entry is deleted only
// when it is a regular file or a real directory (never a symbolic link, checked without
// following it) owned by this user, and a directory is emptied through descriptors opened
// without following links, so nothing outside the folder is ever reached.
//
// Threads: any; blocking file-system calls, small folders.

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

class TempFolderSweep {
public:
    using NameFilter = std::function<bool(const QString& name)>;

    // The user's runtime directory when it exists, else the system temporary directory.
    static QString temporaryDirectory();

    // Regular files owned by this user whose name passes the filter and (when a cutoff is
    // given) that were last modified before it. Returns how many were deleted; errors on one
    // entry skip it, a folder that cannot be opened deletes nothing.
    static int removeOwnedFiles(
        const QString& folder, const NameFilter& filter, const std::optional<QDateTime>& modifiedBefore = std::nullopt);

    // Directories owned by this user whose name passes the filter, with everything inside.
    // Returns how many were deleted; the first error abandons the rest of the folder.
    static int removeOwnedDirectories(const QString& folder, const NameFilter& filter);
};
