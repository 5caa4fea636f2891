#include "app/shell/kit/trace_id_slot.h"

#include <deque>

namespace {
struct Slot {
    std::exception_ptr error;
    const void* object;
    QString traceId;
};

constexpr size_t kMaxSlots = 256;

std::deque<Slot>& traceSlots()
{
    static std::deque<Slot> list;
    return list;
}

const void* objectOf(const std::exception_ptr& error)
{
    if (!error)
        return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return &e;
    } catch (...) {
        return nullptr;
    }
}
} // namespace

void attachTraceId(const std::exception_ptr& error, const QString& traceId)
{
    const void* object = objectOf(error);
    if (!object)
        return;
    for (Slot& slot : traceSlots()) {
        if (slot.object == object) {
            slot.traceId = traceId;
            return;
        }
    }
    traceSlots().push_back({ error, object, traceId });
    if (traceSlots().size() > kMaxSlots)
        traceSlots().pop_front();
}

std::optional<QString> traceIdOf(const std::exception_ptr& error)
{
    const void* object = objectOf(error);
    if (!object)
        return std::nullopt;
    for (const Slot& slot : traceSlots())
        if (slot.object == object)
            return slot.traceId;
    return std::nullopt;
}
