#include "devcore/groups/files/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace devcore {

namespace {

std::runtime_error fileError(const std::string& what, const std::filesystem::path& path)
{
    return std::runtime_error(what + " failed for " + path.string() + ": " + std::strerror(errno));
}

void syncDirectory(const std::filesystem::path& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw fileError("open directory", dir);
    int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0)
        throw fileError("fsync directory", dir);
}

} // namespace

std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t maxBytes)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw fileError("open", path);
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            throw fileError("read", path);
        }
        if (n == 0)
            break;
        bytes.append(buffer, size_t(n));
        if (bytes.size() > maxBytes) {
            ::close(fd);
            throw std::runtime_error("state file too large: " + path.string());
        }
    }
    ::close(fd);
    return bytes;
}

void replaceFileDurably(const std::filesystem::path& path, const std::string& bytes)
{
    static std::atomic<unsigned> sequence { 0 };
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        throw std::runtime_error("create directory failed for " + path.parent_path().string() + ": " + ec.message());
    auto temp = path;
    temp += std::string(".").append(std::to_string(::getpid())).append("_").append(std::to_string(++sequence)).append(".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw fileError("create", temp);
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto error = fileError("write", temp);
            ::close(fd);
            ::unlink(temp.c_str());
            throw error;
        }
        written += size_t(n);
    }
    if (::fsync(fd) != 0) {
        auto error = fileError("fsync", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        throw error;
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto error = fileError("rename", temp);
        ::unlink(temp.c_str());
        throw error;
    }
    syncDirectory(path.parent_path());
}

void removeFileDurably(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT)
            return;
        throw fileError("unlink", path);
    }
    syncDirectory(path.parent_path());
}

} // namespace devcore
