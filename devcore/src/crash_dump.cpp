/*
 * Writes one crash report per process, either from a fatal signal or from an explicit panic.
 * Naming a folder stores it in a fixed buffer, sets a flag and, the first time, installs the
 * signal handlers. Both routes end in writeDump, which builds the file name and text in stack
 * buffers and appends a backtrace. A signal then goes on to the handler saved at installation,
 * while a panic aborts.
 */
#include "crash_dump.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace zyn {

namespace {

constexpr int kSignals[] = { SIGSEGV, SIGFPE, SIGBUS, SIGILL, SIGABRT };
constexpr size_t kPathMax = 4096;

// Written before the handlers exist and read only inside them.
char g_dir[kPathMax] = {};
std::atomic<bool> g_dirSet { false };
// Lets the first dump win. A panic sets it before calling abort(), so the SIGABRT handler that
// runs next finds it set and writes no second file.
std::atomic<bool> g_dumped { false };
struct sigaction g_previous[NSIG] = {};

// Appends text to buf (bounded); async-signal-safe.
void put(char* buf, size_t& len, size_t cap, const char* text)
{
    // One byte stays reserved for the terminator, so text that does not fit is cut and the buffer
    // remains a valid C string.
    while (*text && len + 1 < cap)
        buf[len++] = *text++;
    buf[len] = '\0';
}

void putNumber(char* buf, size_t& len, size_t cap, unsigned long long n)
{
    char digits[24];
    int i = 0;
    // Digits come out lowest first and are copied back in reverse. The loop body runs before the
    // test, so 0 gives "0" and not an empty string.
    do {
        digits[i++] = char('0' + n % 10);
        n /= 10;
    } while (n && i < 23);
    while (i > 0 && len + 1 < cap)
        buf[len++] = digits[--i];
    buf[len] = '\0';
}

unsigned long long nowMs()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000ull + static_cast<unsigned long long>(ts.tv_nsec / 1000000);
}

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGFPE:
        return "SIGFPE";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

void writeAll(int fd, const char* text, size_t len)
{
    // write() may take fewer bytes than asked, so the rest is offered again; an error ends the
    // attempt.
    while (len > 0) {
        const ssize_t n = ::write(fd, text, len);
        if (n <= 0)
            return;
        text += n;
        len -= size_t(n);
    }
}

// One dump file: prefix, the headline, then the backtrace of the calling thread.
void writeDump(const char* prefix, const char* headline, const char* detail)
{
    // The folder is tested first, so a call made before any folder is known does not use up the
    // single dump.
    if (!g_dirSet.load() || g_dumped.exchange(true))
        return;
    const unsigned long long ms = nowMs();
    // The folder fits in kPathMax; the extra 64 bytes hold the file name. "/signal-crash-", a
    // 13-digit time, "-" and ".txt" take 32 characters, plus the pid.
    char path[kPathMax + 64];
    size_t len = 0;
    put(path, len, sizeof path, g_dir);
    put(path, len, sizeof path, "/");
    put(path, len, sizeof path, prefix);
    putNumber(path, len, sizeof path, ms);
    put(path, len, sizeof path, "-");
    putNumber(path, len, sizeof path, static_cast<unsigned long long>(::getpid()));
    put(path, len, sizeof path, ".txt");
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char head[1024];
    size_t h = 0;
    put(head, h, sizeof head, "zyncore ");
    put(head, h, sizeof head, headline);
    put(head, h, sizeof head, "\n");
    put(head, h, sizeof head, detail);
    put(head, h, sizeof head, "\npid: ");
    putNumber(head, h, sizeof head, static_cast<unsigned long long>(::getpid()));
    put(head, h, sizeof head, "\ntime_unix_ms: ");
    putNumber(head, h, sizeof head, ms);
    put(head, h, sizeof head, "\nbacktrace:\n");
    writeAll(fd, head, h);
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
    ::fsync(fd);
    ::close(fd);
}

void onFatalSignal(int sig)
{
    char detail[64];
    size_t len = 0;
    put(detail, len, sizeof detail, "signal: ");
    putNumber(detail, len, sizeof detail, static_cast<unsigned long long>(sig));
    put(detail, len, sizeof detail, " (");
    put(detail, len, sizeof detail, signalName(sig));
    put(detail, len, sizeof detail, ")");
    writeDump("signal-crash-", "fatal signal", detail);
    // Hand the signal on: the handler from before ours, or the default that ends the process.
    ::sigaction(sig, &g_previous[sig], nullptr);
    ::raise(sig);
}

} // namespace

void CrashDump::setDirectory(const std::string& dir)
{
    static std::mutex lock;
    std::lock_guard g(lock);
    if (dir.size() >= kPathMax)
        return;
    std::memcpy(g_dir, dir.c_str(), dir.size() + 1);
    g_dirSet.store(true);
    static bool installed = false;
    if (installed)
        return;
    // Installing twice would save onFatalSignal as its own predecessor, and the raise() in it
    // would then never reach the earlier handler.
    installed = true;
    // backtrace() loads its unwinder on first use; do that here, not inside a signal handler.
    void* warm[1];
    ::backtrace(warm, 1);
    for (int sig : kSignals) {
        struct sigaction action { };
        action.sa_handler = onFatalSignal;
        sigemptyset(&action.sa_mask);
        // Leaves the signal unblocked while its handler runs, so the raise() at the handler's end
        // is delivered at once.
        action.sa_flags = SA_NODEFER;
        ::sigaction(sig, &action, &g_previous[sig]);
    }
}

void CrashDump::panic(const char* message)
{
    writeDump("kiln-panic-", "panic", message);
    std::abort();
}

} // namespace zyn
