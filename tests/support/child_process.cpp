#include "child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const Output& output)
    : name_(program)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = output.stdoutFile.empty() ? "/dev/null" : output.stdoutFile;
    const std::string err = output.stderrFile.empty() ? "/dev/null" : output.stderrFile;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child must not keep the test's sockets (a core's listeners) open after they close here.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

ChildProcess::ChildProcess(const std::function<int()>& fn)
    : name_("forked test child")
{
    pid_ = ::fork();
    if (pid_ == 0) {
        int rc = 90;
        try {
            rc = fn();
        } catch (...) {
            rc = 91;
        }
        _exit(rc);
    }
}

ChildProcess::~ChildProcess()
{
    if (running())
        stop();
}

void ChildProcess::reap(int status)
{
    status_ = status;
}

bool ChildProcess::running()
{
    if (pid_ <= 0 || status_)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reap(status);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds limit)
{
    if (!running())
        return status_;
    ::kill(pid_, SIGTERM);
    if (auto status = wait(limit))
        return status;
    ADD_FAILURE() << name_ << " (pid " << pid_ << ") did not end within " << limit.count() << " ms of SIGTERM; killed";
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reap(status);
    return std::nullopt;
}

int ChildProcess::exitCode(const std::optional<int>& status)
{
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

} // namespace testsupport
