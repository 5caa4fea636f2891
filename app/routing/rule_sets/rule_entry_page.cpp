#include "app/routing/rule_sets/rule_entry_page.h"

#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_entry_validation.h"
#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

#include <QHash>

#include <cmath>

RuleEntryPage RuleEntryPage::fromJson(const Json& reply)
{
    RuleEntryPage page;
    if (!reply.is_object())
        return page;
    page.entries = ruleEntriesFromJson(jsonEntry(reply, "entries"));
    if (const Json* cursor = jsonEntry(reply, "next_cursor")) {
        if (!cursor->is_string())
            throw RuleFormatError(QStringLiteral("Unknown rule entry page next_cursor: ") + jsonText(cursor).value_or(QString()));
        const QString c = trimmedText(toQString(cursor->get<std::string>()));
        if (!c.isEmpty())
            page.nextCursor = c;
    }
    const Json* total = jsonEntry(reply, "total_entries");
    if (!total)
        total = jsonEntry(reply, "total");
    if (!total) {
        page.total = int(page.entries.size());
    } else if (total->is_number_integer()) {
        page.total = int(total->get<qint64>());
    } else if (total->is_number_float() && std::isfinite(total->get<double>())) {
        page.total = int(std::trunc(total->get<double>()));
    } else {
        throw RuleFormatError(QStringLiteral("Invalid rule entry page total: ") + jsonText(total).value_or(QString()));
    }
    return page;
}

RuleEntryList mergePendingIntoEntries(const RuleEntryList& entries, const PendingRuleMutationList& mutations, bool includeNew)
{
    // An insertion-ordered map: a replaced key keeps its place, a removed and re-added key
    // goes to the end. Each key remembers the slot of order it lives in.
    struct Slot {
        RuleEntry entry;
        qsizetype position;
    };
    QStringList order;
    QHash<QString, Slot> byKey;
    auto put = [&](const RuleEntry& entry, bool onlyExisting) {
        const QString key = ruleEntryKey(entry.host);
        const auto it = byKey.find(key);
        if (it != byKey.end()) {
            it->entry = entry;
            return;
        }
        if (onlyExisting)
            return;
        byKey.insert(key, Slot { entry, order.size() });
        order.append(key);
    };
    for (const RuleEntry& entry : entries)
        put(entry, false);
    for (const PendingRuleMutation& m : mutations) {
        for (const QString& host : m.remove)
            byKey.remove(ruleEntryKey(host));
        for (const RuleEntry& entry : m.update)
            put(entry, !includeNew);
        for (const RuleEntry& entry : m.add)
            put(entry, !includeNew);
    }
    RuleEntryList out;
    out.reserve(byKey.size());
    for (qsizetype i = 0; i < order.size(); ++i) {
        const auto it = byKey.constFind(order[i]);
        if (it != byKey.cend() && it->position == i)
            out.append(it->entry);
    }
    return out;
}
