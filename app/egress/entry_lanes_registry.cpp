/*
 * Records lane decisions as fixed codes and spreads each one over up to three sinks. record()
 * checks the code against the vocabulary, logs it on each call, leaves a breadcrumb when the code
 * is not yet noted, and appends to the journal only on request. Journal appends are chained
 * through m_journalChain so that they run one after another in the order of the calls.
 */
#include "app/egress/entry_lanes_registry.h"

#include "app/log/breadcrumbs.h"
#include "app/log/error_journal.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/json_readers.h"

namespace {

// Built once on first use. A new code has to be added here before it is recorded, since record()
// throws on any other.
const QSet<QString>& vocabulary()
{
    static const QSet<QString> codes = [] {
        QSet<QString> set;
        for (const char* code : { "lanes_absent", "lanes_version_unknown", "lanes_shape_invalid", "lanes_types_invalid",
                 "lanes_unlabelled_invalid", "lanes_rules_invalid", "lanes_pool_unknown", "lanes_members_mismatch",
                 "lanes_member_lane_unknown", "lanes_single_kind", "lanes_pages_inconsistent", "lanes_cache_pre_schema", "pool_not_split",
                 "dedicated_exhausted_single_public", "public_exhausted_single", "split_on", "disabled_chain", "disabled_protocol",
                 "disabled_routing_capability", "disabled_lane_capability", "lane_capability_inconsistent", "disabled_same_address",
                 "disabled_tun_bypass", "lane_regex_dropped_no_capability", "lane_tier0_regex_trimmed", "builder_inputs_inconsistent",
                 "reload_kept_split", "lane_monitor_unavailable", "lane_fail_dedicated", "lane_fail_public", "lane_blackhole_dedicated",
                 "lane_blackhole_public", "lane_breaker_open_dedicated", "lane_breaker_open_public", "lane_swap_ok", "lane_swap_rejected",
                 "lane_swap_state_unknown", "lane_swap_deferred_busy", "lane_swap_bypass_pending", "lane_swap_noop_skipped",
                 "lane_collapsed_dedicated", "lane_collapsed_public", "lane_failback", "lane_failback_probe", "lane_failback_target_stale",
                 "lane_node_switch_swap", "lane_node_switch_fallback_restart", "lane_reload_failed", "lane_monitor_suppressed" })
            set.insert(QString::fromLatin1(code));
        return set;
    }();
    return codes;
}

} // namespace

EntryLanes& EntryLanes::instance()
{
    // Allocated and not deleted, so the registry stays usable while other static objects are
    // destroyed at exit.
    static EntryLanes* lanes = new EntryLanes(
        { [](const QString& line) { appLog(line); }, [](const QString& message) { Breadcrumbs::instance().recordState(message); },
            [](const QString& category, const QString& message) { return ErrorJournal::instance().append(category, message); } });
    return *lanes;
}

EntryLanes::EntryLanes(Sinks sinks)
    : m_sinks(std::move(sinks))
{
}

bool EntryLanes::isKnownCode(const QString& code)
{
    return vocabulary().contains(code);
}

void EntryLanes::record(const QString& code, const std::optional<QString>& pool, bool persist, const Json& details)
{
    // Checked before any sink is called, so an unknown code leaves no trace.
    if (!isKnownCode(code))
        throw ArgumentError(QStringLiteral("code"), QStringLiteral("Invalid argument (code): ") + code);
    const QString poolText = pool.value_or(QStringLiteral("-"));
    if (m_sinks.log)
        m_sinks.log(QStringLiteral("[EntryLanes] ") + code + QStringLiteral(" pool=") + poolText);
    // Keyed by the code alone: the same code with another pool or other details adds no second
    // breadcrumb while it is noted.
    if (!m_notedCodes.contains(code)) {
        m_notedCodes.insert(code);
        QString text = QStringLiteral("lane_split:") + code;
        if (details.is_object())
            for (const auto& [key, value] : details.items())
                // Details can name entry addresses; breadcrumbs travel with crash reports.
                text += QLatin1Char(' ') + toQString(key) + QLatin1Char('=') + redactSensitive(toQString(jsonTextForm(value)));
        if (m_sinks.breadcrumb)
            m_sinks.breadcrumb(text);
    }
    if (persist && m_sinks.journal) {
        const QString message = code + QStringLiteral(" pool=") + poolText;
        Completer<void> done;
        // The old tail is taken before the member is replaced; the other way round the append
        // would wait for its own completion.
        const Future<void> previous = m_journalChain;
        m_journalChain = done.future();
        // Copied so that the callback, which may run later, does not reach back into this object.
        auto journal = m_sinks.journal;
        previous.onReady([journal, message, done]() mutable {
            Future<void> appended;
            try {
                appended = journal(QStringLiteral("entry-lanes"), message);
            } catch (...) {
                // A journal that throws must still complete its link, or every later append would
                // wait forever.
                done.complete();
                return;
            }
            appended.onReady([done]() mutable { done.complete(); });
        });
    }
}
