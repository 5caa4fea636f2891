#include "app/presenters/back_interceptors.h"

BackInterceptors& BackInterceptors::instance()
{
    static BackInterceptors interceptors;
    return interceptors;
}

int BackInterceptors::add(Handler handler)
{
    const int id = m_nextId++;
    m_handlers.append(Entry { id, std::move(handler) });
    return id;
}

void BackInterceptors::remove(int id)
{
    m_handlers.removeIf([id](const Entry& entry) { return entry.id == id; });
}

bool BackInterceptors::handleBack()
{
    // A handler may remove itself while it runs: ask copies, newest first.
    const QList<Entry> handlers = m_handlers;
    for (auto it = handlers.crbegin(); it != handlers.crend(); ++it) {
        if (it->handler && it->handler())
            return true;
    }
    return false;
}
