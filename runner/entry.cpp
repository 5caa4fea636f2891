// velmora's process entry. It links only the boot library (Qt Core and libcrypto), fontconfig
// and the allocator: loading the rest (Qt's network and screen libraries, the application's, their
// dependencies) keeps one core busy for most of a start's first tens of milliseconds, and the
// early start (the storage key of a warm start above all) and fontconfig's set-up run on
// threads of their own meanwhile. Then the runner is loaded and run.

#include "app/startup/early_start.h"
#include "runner/runner_main.h"

#include <QScopeGuard>

#include <dlfcn.h>
#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

// Beside the program in the build tree, in ../lib once installed. A path, not a bare name:
// a sanitizer's dlopen searches its own run path rather than the program's.
// Lazily bound: the calls of the runner and of the libraries it brings that are linked
// without -z now are looked up at their first call, not thousands of them before the first
// window, most of which a start never makes (about 2 ms of a warm start here).
void* loadRunner()
{
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    for (const std::filesystem::path& candidate : { dir / kRunnerLibrary, dir / ".." / "lib" / kRunnerLibrary }) {
        if (std::filesystem::exists(candidate, error))
            return dlopen(candidate.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    }
    return dlopen(kRunnerLibrary, RTLD_LAZY | RTLD_GLOBAL);
}

} // namespace

int main(int argc, char** argv)
{
    // fontconfig's configuration and caches, which the first view's text needs.
    EarlyStart::begin([] { FcInit(); });
    const auto settle = qScopeGuard([] { EarlyStart::settle(); });
    void* runner = loadRunner();
    if (!runner) {
        std::fprintf(stderr, "[Brammoric] cannot load %s: %s\n", kRunnerLibrary, dlerror());
        return 1;
    }
    auto* run = reinterpret_cast<decltype(&velmoraRunnerMain)>(dlsym(runner, kRunnerEntry));
    if (!run) {
        std::fprintf(stderr, "[Brammoric] %s has no %s\n", kRunnerLibrary, kRunnerEntry);
        return 1;
    }
    return run(argc, argv); // the library stays loaded until the process ends
}
