// A program (or a forked function) started for one test, without Qt. Every exit path stops it:
// the destructor sends SIGTERM, waits a bounded time and then kills it, so a stuck child fails
// the test in seconds with a message instead of hanging it until ctest's time-out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    struct Output {
        std::string stdoutFile; // empty: /dev/null
        std::string stderrFile; // empty: /dev/null
    };

    // Starts program with args; pid() is -1 (and running() false) when it could not start.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const Output& output = {});
    // Runs fn in a forked child; its return value is the exit code.
    explicit ChildProcess(const std::function<int()>& fn);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to limit for the child to end on its own; its wait status, or nothing.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM, then up to limit for it to end; its wait status, or nothing when it had to be
    // killed (which also fails the current test, naming the program).
    std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

    // The exit code of a child that ended normally, -1 for any other ending or none.
    static int exitCode(const std::optional<int>& status);

private:
    void reap(int status);
    pid_t pid_ = -1;
    std::string name_;
    std::optional<int> status_;
};

} // namespace testsupport
