// velmora's process entry. It links only the boot library (Qt Core and libcrypto) and
// fontconfig: loading the rest (Qt's network and screen libraries, the application's, their
// dependencies) keeps one core busy for most of a start's first tens of milliseconds, and the
// early start (the storage key of a warm start above all) and fontconfig's set-up run on
// another meanwhile. Then the runner is loaded and run.

#include "app/startup/early_start.h"
#include "runner/runner_main.h"

#include <QScopeGuard>

#include <dlfcn.h>
#include <fontconfig/fontconfig.h>

#include <cstdio>

int main(int argc, char** argv)
{
    // fontconfig's configuration and caches, which the first text needs before anything waits
    // for the key.
    EarlyStart::begin([] { FcInit(); });
    const auto settle = qScopeGuard([] { EarlyStart::settle(); });
    void* runner = dlopen(kRunnerLibrary, RTLD_NOW | RTLD_GLOBAL);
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
