// A fresh private directory for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string makeTempDir(const char* label)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string("zyncore-") + label + "-XXXXXX")).string();
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}
