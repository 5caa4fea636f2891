#include "app/runtime/spawn.h"

#include "app/runtime/app_error.h"

#include <QtGlobal>

namespace {

SpawnErrorHook& hook()
{
    static SpawnErrorHook current = [](std::exception_ptr error, const QString& what) {
        qWarning("[Runtime] %s failed: %s", qUtf8Printable(what), qUtf8Printable(describeException(error)));
    };
    return current;
}

} // namespace

SpawnErrorHook setSpawnErrorHook(SpawnErrorHook replacement)
{
    SpawnErrorHook previous = std::move(hook());
    hook() = std::move(replacement);
    return previous;
}

void reportSpawnError(std::exception_ptr error, const QString& what)
{
    if (auto& h = hook())
        h(std::move(error), what);
}
