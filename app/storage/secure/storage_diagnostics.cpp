/*
 * Keeps an in-memory picture of the storage state and a bounded list of notes, and formats both as
 * short text. note and setKeyState raise a breadcrumb only for something new, while summaryLine
 * and crashSummary build their text from the current fields on request. installSink stores the
 * delivery function and then runs the flush hook, if one is set.
 */
#include "app/storage/secure/storage_diagnostics.h"

#include "app/log/breadcrumbs.h"

StorageDiagnostics::StorageDiagnostics(BreadcrumbAdder breadcrumbs)
    : m_breadcrumbs(std::move(breadcrumbs))
{
}

StorageDiagnostics& StorageDiagnostics::instance()
{
    // Never deleted, so code that runs during process exit can still use it.
    static StorageDiagnostics* diagnostics = new StorageDiagnostics(
        [](const QString& message) { Breadcrumbs::instance().add(QStringLiteral("storage"), message, BreadcrumbLevel::warning); });
    return *diagnostics;
}

bool StorageDiagnostics::note(const QString& text)
{
    if (m_counts.contains(text)) {
        ++m_counts[text];
        return false;
    }
    // Eviction goes by first appearance; repeats do not move a note back. The count leaves with
    // the note, so the same text later counts as new, starting at 1.
    if (m_notes.size() >= kNoteLimit)
        m_counts.remove(m_notes.takeFirst());
    m_notes.append(text);
    m_counts.insert(text, 1);
    if (m_breadcrumbs)
        m_breadcrumbs(text);
    return true;
}

void StorageDiagnostics::setKeyState(const QString& host, const QString& id, const QString& kr, const QString& launch, int lk,
    const QString& lock, const QString& mode, const QString& pin)
{
    m_host = host;
    m_id = id;
    m_kr = kr;
    m_launch = launch;
    m_lk = lk;
    m_lock = lock;
    m_mode = mode;
    m_pin = pin;
    m_present = true;
    const bool abnormal = mode == QLatin1String("locked") || kr.startsWith(QLatin1String("adopted")) || kr == QLatin1String("corrupt");
    if (!abnormal) {
        // Forgetting the signature lets the same abnormal state raise a breadcrumb again after a
        // normal one.
        m_lastAbnormal.reset();
        return;
    }
    const qsizetype colon = id.indexOf(QLatin1Char(':'));
    // Only the part before the first colon counts, so "a:1" and "a:2" give the same signature and
    // no second breadcrumb.
    const QString idHead = colon > 0 ? id.left(colon) : id;
    const QString signature = QStringList { mode, idHead, kr, QString::number(lk), lock, host, pin, launch }.join(QLatin1Char('|'));
    if (m_lastAbnormal == signature)
        return;
    m_lastAbnormal = signature;
    if (m_breadcrumbs)
        m_breadcrumbs(QStringLiteral("key_state ") + summaryLine());
}

QString StorageDiagnostics::summaryLine() const
{
    const QString line = QStringLiteral("mode=") + m_mode + QStringLiteral(" id=") + m_id + QStringLiteral(" kr=") + m_kr
        + QStringLiteral(" lk=") + QString::number(m_lk) + QStringLiteral(" q=") + QString::number(m_quarantines) + QStringLiteral(" lock=")
        + m_lock + QStringLiteral(" host=") + m_host + QStringLiteral("/pin=") + m_pin + QStringLiteral(" launch=") + m_launch;
    return line.left(kSummaryLimit);
}

QString StorageDiagnostics::crashSummary() const
{
    const QString summary = summaryLine();
    if (m_notes.isEmpty())
        return summary;
    // The 8 is the length of " events=". A summary of 200 characters starts the budget at 208 and
    // leaves 292 for notes, including one space between neighbours.
    qsizetype budget = summary.size() + 8;
    QStringList taken;
    // Walks from the newest note back, so the oldest are left out when space runs short;
    // prepending restores their order.
    for (qsizetype i = m_notes.size() - 1; i >= 0; --i) {
        const QString& note = m_notes.at(i);
        const int count = m_counts.value(note);
        const QString text = count > 1 ? note + QStringLiteral("(x") + QString::number(count) + QLatin1Char(')') : note;
        budget += text.size() + (taken.isEmpty() ? 0 : 1);
        if (budget > kCrashSummaryLimit)
            break;
        taken.prepend(text);
    }
    if (taken.isEmpty())
        return summary;
    return summary + QStringLiteral(" events=") + taken.join(QLatin1Char(' '));
}

void StorageDiagnostics::installSink(Sink sink)
{
    m_sink = std::move(sink);
    if (m_flushHook)
        m_flushHook();
}

void installStorageDiagnosticsHook(StorageDiagnostics::Sink sink)
{
    StorageDiagnostics::instance().installSink(std::move(sink));
}
