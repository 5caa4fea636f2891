/*
 * Hands each crash record to the installed recorder, or writes it to the error journal when none
 * is set. Installing and recording share one process-wide slot, created on first use.
 */
#include "app/startup/crash_record_sink.h"

#include "app/log/breadcrumbs.h"
#include "app/log/error_journal.h"

namespace {

Future<void> journalRecord(const CrashRecordRequest& request)
{
    // Type "A" with message "b" begins the entry as "A: b"; extra fields follow as compact JSON,
    // then the breadcrumbs and the stack. Empty extra fields or an empty stack add nothing.
    QString line = request.crashType + QStringLiteral(": ") + request.message;
    if (!request.extra.empty())
        line += QStringLiteral(" | extra=") + QString::fromUtf8(compactJson(request.extra));
    line += QStringLiteral("\n") + (request.breadcrumbs.isEmpty() ? Breadcrumbs::instance().format() : request.breadcrumbs);
    if (!request.stack.isEmpty())
        line += QStringLiteral("\n") + request.stack;
    return ErrorJournal::instance().append(QStringLiteral("crash"), line);
}

CrashRecordSink::Recorder& current()
{
    static CrashRecordSink::Recorder recorder;
    return recorder;
}

} // namespace

CrashRecordSink::Recorder CrashRecordSink::install(Recorder recorder)
{
    Recorder previous = std::move(current());
    current() = std::move(recorder);
    return previous;
}

Future<void> CrashRecordSink::record(const CrashRecordRequest& request)
{
    // A recorder that throws before returning its future is turned into a failed future, so
    // callers meet both kinds of failure in the same way.
    try {
        if (const Recorder& recorder = current())
            return recorder(request);
        return journalRecord(request);
    } catch (...) {
        return Future<void>::failed(std::current_exception());
    }
}
