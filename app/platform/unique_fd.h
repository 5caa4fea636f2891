#pragma once

// Owns one POSIX file descriptor and closes it when it goes. Move-only.
//
// Threads: any; one owner at a time.

#include <unistd.h>

#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

    // Closes now; the result of close(2), 0 when nothing was open.
    int reset(int fd = -1)
    {
        const int previous = std::exchange(m_fd, fd);
        return previous >= 0 ? ::close(previous) : 0;
    }

private:
    int m_fd = -1;
};
