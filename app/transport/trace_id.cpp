#include "app/transport/trace_id.h"

#include "app/runtime/app_error.h"

#include <deque>

namespace {

// Errors that are not the application's own cannot carry an identifier: they are kept here,
// alive so their address cannot be reused by another error, the oldest forgotten first.
struct Slot {
    std::exception_ptr error;
    const void* object;
    QString traceId;
};

constexpr size_t kMaxSlots = 256;

std::deque<Slot>& foreignSlots()
{
    static std::deque<Slot> list;
    return list;
}

} // namespace

void attachTraceId(const std::exception_ptr& error, const QString& id)
{
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        // The rethrown object is the one the pointer holds, so the identifier stays with it.
        e.setTraceId(id);
    } catch (const std::exception& e) {
        for (Slot& slot : foreignSlots()) {
            if (slot.object == &e) {
                slot.traceId = id;
                return;
            }
        }
        foreignSlots().push_back({ error, &e, id });
        if (foreignSlots().size() > kMaxSlots)
            foreignSlots().pop_front();
    } catch (...) {
    }
}

std::optional<QString> traceIdOf(const std::exception_ptr& error)
{
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return traceIdOf(e);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QString> traceIdOf(const std::exception& error)
{
    if (const auto* app = dynamic_cast<const AppError*>(&error))
        return app->traceId().isEmpty() ? std::nullopt : std::optional<QString>(app->traceId());
    for (const Slot& slot : foreignSlots())
        if (slot.object == &error)
            return slot.traceId;
    return std::nullopt;
}
