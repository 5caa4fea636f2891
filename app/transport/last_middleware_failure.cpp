#include "app/transport/last_middleware_failure.h"

std::optional<LastMiddlewareFailure>& LastMiddlewareFailure::current()
{
    static std::optional<LastMiddlewareFailure> record;
    return record;
}
