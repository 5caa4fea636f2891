#pragma once

// The service's normalization plan for one batch of entries ("user.preview_rule_entries"):
// which entries it rejects and which it folds into an equal earlier one. Without a usable
// plan the client removes duplicates itself.

#include "app/routing/rule_sets/rule_entry.h"
#include "app/routing/rule_sets/rule_refusal.h"
#include "app/runtime/json.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <optional>

class NormalizationPlan {
public:
    // None for a reply that breaks any of the plan's rules; throws RuleFormatError for a
    // "message" that is not a text (the request then counts as failed).
    static std::optional<NormalizationPlan> parse(const Json& reply, const QStringList& hosts);

    const QStringList& hosts() const { return m_hosts; }
    const QSet<int>& dropped() const { return m_dropped; }
    const QHash<int, RuleRefusal>& rejects() const { return m_rejects; }
    const QHash<int, int>& folds() const { return m_folds; }
    int rejectedCount() const { return int(m_rejects.size()); }
    int foldedCount() const { return int(m_folds.size()); }

private:
    QStringList m_hosts;
    QSet<int> m_dropped;
    QHash<int, RuleRefusal> m_rejects;
    QHash<int, int> m_folds;
};

// The batch narrowed by a plan made for exactly these hosts; otherwise (no plan, or one made
// for another batch) the client's own duplicate removal, with the fallback logged.
RuleEntryList applyNormalizationPlan(const RuleEntryList& entries, const std::optional<NormalizationPlan>& plan);

// Counts and logs one fallback to client-side removal.
void logNormalizationFallback(const QString& reason);

// The process-wide counters of the fallback log line.
struct NormalizationCounters {
    int negotiated = 0;
    int fellBack = 0;
};
NormalizationCounters normalizationCounters();
