#pragma once

// The one place where everything about lanes leaves a diagnostic trace: a code from a fixed
// vocabulary, optionally with a pool and details, gives a log line, a breadcrumb the first
// time the code is seen (since the last clear), and, when persisted, an error journal line
// that survives a restart. Persisted lines reach the journal in the order recorded.
//
// Threads: main thread.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class EntryLanes {
public:
    struct Sinks {
        std::function<void(const QString& line)> log;
        std::function<void(const QString& message)> breadcrumb;
        std::function<Future<void>(const QString& category, const QString& message)> journal;
    };

    static EntryLanes& instance();
    explicit EntryLanes(Sinks sinks);

    // Throws an argument error naming "code" for a code outside the vocabulary.
    // details is an object; its members appear in the breadcrumb in their order.
    void record(
        const QString& code, const std::optional<QString>& pool = std::nullopt, bool persist = false, const Json& details = Json::object());
    // Both forget which codes already left their breadcrumb.
    void clear() { m_notedCodes.clear(); }
    void clearNotedCodes() { m_notedCodes.clear(); }

    static bool isKnownCode(const QString& code);

private:
    Sinks m_sinks;
    QSet<QString> m_notedCodes;
    Future<void> m_journalChain = Future<void>::ready();
};
