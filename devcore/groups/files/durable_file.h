// Whole-file reads and crash-safe replacement of small state files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace devcore {

// The file's bytes; nothing when it does not exist. Throws std::runtime_error when it
// exists but cannot be read or exceeds maxBytes.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t maxBytes);

// Writes a temporary file beside the target with owner-only permissions, fsyncs it,
// renames it over the target and fsyncs the directory. Creates missing directories.
// Throws std::runtime_error with the failing step.
void replaceFileDurably(const std::filesystem::path& path, const std::string& bytes);

// Removes the file and fsyncs its directory; a missing file is not an error.
void removeFileDurably(const std::filesystem::path& path);

} // namespace devcore
