#include "app/presenters/rules/rule_entry_paging.h"

#include "app/routing/rule_sets/rule_entry_validation.h"

#include <QHash>

RuleEntryList mergeEntriesByKey(const RuleEntryList& shown, const RuleEntryList& page)
{
    RuleEntryList out;
    out.reserve(shown.size() + page.size());
    QHash<QString, qsizetype> at;
    at.reserve(shown.size() + page.size());
    for (const RuleEntryList* list : { &shown, &page }) {
        for (const RuleEntry& e : *list) {
            const QString key = ruleEntryKey(e.host);
            const auto found = at.constFind(key);
            if (found != at.cend()) {
                out[*found] = e;
                continue;
            }
            at.insert(key, out.size());
            out.append(e);
        }
    }
    return out;
}

RuleEntryList filterEntries(const RuleEntryList& entries, std::optional<RuleEntryAction> action, const QString& query)
{
    RuleEntryList out;
    for (const RuleEntry& e : entries) {
        if (action && e.action != *action)
            continue;
        if (!query.isEmpty() && !e.host.toLower().contains(query))
            continue;
        out.append(e);
    }
    return out;
}

qsizetype indexOfKey(const RuleEntryList& entries, const QString& host)
{
    const QString key = ruleEntryKey(host);
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (ruleEntryKey(entries[i].host) == key)
            return i;
    return -1;
}
