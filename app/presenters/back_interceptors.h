#pragma once

// The process-wide list of back handlers that inner levels of a sub-page register (an
// editor inside the rule subscriptions page): the shell's back action asks them, newest
// first, before it closes the sub-page.
//
// Threads: main thread.

#include <QList>

#include <functional>

class BackInterceptors {
public:
    // True: the handler dealt with the back request.
    using Handler = std::function<bool()>;

    static BackInterceptors& instance();

    // Returns an id for remove().
    int add(Handler handler);
    void remove(int id);
    // Asks the handlers from the most recently added to the oldest; true when one took it.
    bool handleBack();
    int count() const { return int(m_handlers.size()); }

private:
    struct Entry {
        int id;
        Handler handler;
    };
    QList<Entry> m_handlers;
    int m_nextId = 1;
};
